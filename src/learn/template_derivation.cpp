#include "learn/template_derivation.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "learn/answer_template.hpp"
#include "learn/question_data.hpp"
#include "learn/shapes.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/random_hash.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

constexpr size_t kMaxArrayLeaves = 50;
// A derived template may be this many times as long as its answer, plus the
// slack, which leaves room for long paths in short answers.
constexpr size_t kDerivedGrowth = 8;
constexpr size_t kDerivedSlack = 1024;
// The searches for literals may scan this many bytes per byte of input, plus
// the slack, before a derivation gives up.
constexpr size_t kScanFactor = 32;
constexpr size_t kScanSlack = 8 * 1024 * 1024;
// Values times template bytes that without_question_data looks through at most.
constexpr size_t kQuestionDataWork = size_t{16} << 20;

std::string json_number_text(const boost::json::value& v) { return write_json(v, JsonStyle::Compact); }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Empty, or one character that is an ASCII digit.
bool short_digits(std::string_view s) { return s.size() < 2 && std::all_of(s.begin(), s.end(), is_ascii_digit); }

std::string join_path(const std::string& prefix, std::string_view segment) {
  if (prefix.empty()) return std::string(segment);
  std::string out = prefix;
  out.push_back('.');
  out.append(segment);
  return out;
}

// Bytes around an occurrence are passed as ints, kNone where the text ends.
constexpr int kNone = -1;

bool accepted_before(int c) {
  if (c == kNone) return true;
  const char ch = static_cast<char>(c);
  return !is_ascii_alnum(ch) && ch != ',' && ch != '.' && ch != '{';
}

bool accepted_after(int c, int next) {
  if (c == kNone) return true;
  const char ch = static_cast<char>(c);
  if (is_ascii_alnum(ch) || ch == '}') return false;
  if (ch == ',' || ch == '.') return next == kNone || !is_ascii_digit(static_cast<char>(next));
  return true;
}

// Where a literal came from, as a chain of path segments. Leaves share the
// nodes of their common prefix, so a long key above many leaves is held, and
// measured, once rather than once per leaf.
struct PathNode {
  size_t parent;             // kNoParent at the top
  std::string_view segment;  // into the parsed values, or a stored index text
  size_t length;             // of the whole dotted path
};

constexpr size_t kNoParent = static_cast<size_t>(-1);

// One (placeholder, literal) pair. The placeholder's text is written only
// when it goes into the template.
struct LiteralCandidate {
  size_t path;              // a PathNode
  std::string_view filter;  // empty, or N0, N1, P0, P1
  std::string_view literal;
  size_t placeholder_size;
};

// The sources of one derivation: path nodes and candidates viewing into the
// parsed result and arguments (which outlive them) and into the texts made
// for indices and numbers.
struct Sources {
  std::vector<PathNode> nodes;
  std::deque<std::string> texts;  // stable addresses for the views above
  std::vector<LiteralCandidate> candidates;

  size_t add_node(size_t parent, std::string_view segment) {
    const size_t length = parent == kNoParent ? segment.size() : nodes[parent].length + 1 + segment.size();
    nodes.push_back({parent, segment, length});
    return nodes.size() - 1;
  }
  std::string_view keep(std::string text) { return texts.emplace_back(std::move(text)); }

  void add_candidate(size_t path, std::string_view filter, std::string_view literal) {
    const size_t size = 4 + nodes[path].length + (filter.empty() ? 0 : 1 + filter.size());
    candidates.push_back({path, filter, literal, size});
  }

  // The candidates of one source (path, literal text s): the plain
  // placeholder, and for a number its rounded, grouped and percent forms.
  void add_source(size_t path, std::string_view s) {
    if (short_digits(s)) return;
    add_candidate(path, {}, s);
    std::optional<double> x = parse_decimal(s);
    if (!x) return;
    const bool has_point = s.find('.') != std::string_view::npos;
    // A rounded form of one digit would stand for every lone digit of the
    // answer (2.7 would claim each "3"), so it is not offered.
    std::string n0 = group_thousands(fixed_decimals(*x, 0));
    if (!short_digits(n0)) add_candidate(path, "N0", keep(std::move(n0)));
    if (has_point) add_candidate(path, "N1", keep(group_thousands(fixed_decimals(*x, 1))));
    if (*x > 0 && *x <= 1 && has_point) {
      add_candidate(path, "P0", keep(fixed_decimals(*x * 100, 0) + "%"));
      add_candidate(path, "P1", keep(fixed_decimals(std::round(*x * 1000) / 10, 1) + "%"));
    }
  }

  void add_value(size_t path, const boost::json::value& v) {
    if (v.is_number()) {
      add_source(path, keep(json_number_text(v)));
    } else if (v.is_string() && v.get_string().size() >= 2) {
      add_source(path, std::string_view(v.get_string().data(), v.get_string().size()));
    }
  }

  void add_leaves(size_t parent, const boost::json::value& v) {
    if (v.is_array()) {
      const auto& arr = v.get_array();
      for (size_t i = 0; i < arr.size() && i < kMaxArrayLeaves; ++i) {
        add_leaves(add_node(parent, keep(std::to_string(i))), arr[i]);
      }
    } else if (v.is_object()) {
      for (const auto& member : v.get_object()) {
        add_leaves(add_node(parent, std::string_view(member.key().data(), member.key().size())), member.value());
      }
    } else {
      // A result that is a bare number or string is a leaf with the empty path.
      add_value(parent == kNoParent ? add_node(kNoParent, {}) : parent, v);
    }
  }

  std::string placeholder(const LiteralCandidate& c) const {
    std::vector<std::string_view> segments;
    for (size_t at = c.path; at != kNoParent; at = nodes[at].parent) segments.push_back(nodes[at].segment);
    std::string out;
    out.reserve(c.placeholder_size);
    out += "{{";
    for (size_t i = segments.size(); i-- > 0;) {
      out.append(segments[i]);
      if (i > 0) out.push_back('.');
    }
    if (!c.filter.empty()) {
      out.push_back('|');
      out.append(c.filter);
    }
    out += "}}";
    return out;
  }
};

// The answer as it is being rebuilt: stretches of the answer's own text (by
// offset, never copied) and the placeholders put in so far (by candidate).
// Literals are only looked for inside the answer's own stretches, so a
// literal that also occurs in an inserted placeholder's path ("2024" in
// {{sales-2024-total}}) is never replaced there. The checks around an
// occurrence still read the neighbouring bytes of the rebuilt text,
// placeholder braces included. Growth past the size or placeholder bound,
// or scanning past the work budget, stops the rebuild at once.
class Rebuild {
 public:
  Rebuild(std::string_view answer, size_t max_size, size_t budget)
      : answer_(answer), size_(answer.size()), max_size_(max_size), budget_(budget) {
    if (!answer.empty()) pieces_.push_back({0, answer.size(), kStretch});
  }

  bool failed() const { return failed_; }

  // Replaces the accepted occurrences of candidate `ci`'s literal in the
  // answer's own stretches; returns how many were replaced.
  size_t replace(const std::vector<LiteralCandidate>& candidates, size_t ci) {
    const LiteralCandidate& c = candidates[ci];
    std::vector<Piece> out;
    size_t replaced = 0;
    int last_byte = kNone;  // the last byte of the piece before, as it was
    for (size_t k = 0; k < pieces_.size(); ++k) {
      Piece& piece = pieces_[k];
      const bool stretch = piece.candidate == kStretch;
      const int piece_last = stretch ? static_cast<unsigned char>(answer_[piece.end - 1]) : '}';
      if (!spend(1 + (stretch ? piece.end - piece.begin : 0))) return 0;
      const std::string_view t = stretch ? answer_.substr(piece.begin, piece.end - piece.begin) : std::string_view();
      if (!stretch || t.find(c.literal) == std::string_view::npos) {
        if (replaced > 0) out.push_back(piece);
        last_byte = piece_last;
        continue;
      }
      // The piece after an answer stretch is always a placeholder, so the
      // byte after the stretch is its opening brace.
      const int after_piece = k + 1 < pieces_.size() ? '{' : kNone;
      auto byte_at = [&](size_t i) -> int {
        if (i < t.size()) return static_cast<unsigned char>(t[i]);
        return i == t.size() ? after_piece : kNone;
      };
      size_t copied = 0;
      size_t here = 0;
      for (size_t at = t.find(c.literal); at != std::string_view::npos; at = t.find(c.literal, at + c.literal.size())) {
        const size_t end = at + c.literal.size();
        const int prev = at > 0 ? static_cast<unsigned char>(t[at - 1]) : last_byte;
        if (!accepted_before(prev) || !accepted_after(byte_at(end), byte_at(end + 1))) continue;
        if (replaced == 0 && here == 0) out.assign(pieces_.begin(), pieces_.begin() + static_cast<ptrdiff_t>(k));
        if (at > copied) out.push_back({piece.begin + copied, piece.begin + at, kStretch});
        out.push_back({0, 0, ci});
        size_ = size_ - c.literal.size() + c.placeholder_size;
        if (size_ > max_size_ || ++placeholders_ > kMaxTemplatePlaceholders) return fail();
        copied = end;
        ++here;
      }
      last_byte = piece_last;
      if (here == 0) {
        if (replaced > 0) out.push_back(piece);
        continue;
      }
      if (copied < t.size()) out.push_back({piece.begin + copied, piece.end, kStretch});
      replaced += here;
    }
    if (replaced > 0) pieces_ = std::move(out);
    return replaced;
  }

  std::string text(const Sources& sources) const {
    std::string out;
    out.reserve(size_);
    for (const Piece& p : pieces_) {
      if (p.candidate == kStretch) {
        out.append(answer_.substr(p.begin, p.end - p.begin));
      } else {
        out += sources.placeholder(sources.candidates[p.candidate]);
      }
    }
    return out;
  }

 private:
  static constexpr size_t kStretch = static_cast<size_t>(-1);
  struct Piece {
    size_t begin;      // a stretch [begin, end) of the answer, never empty
    size_t end;
    size_t candidate;  // kStretch, or the placeholder's candidate
  };

  bool spend(size_t cost) {
    if (cost > budget_) {
      fail();
      return false;
    }
    budget_ -= cost;
    return true;
  }
  size_t fail() {
    failed_ = true;
    return 0;
  }

  std::string_view answer_;
  std::vector<Piece> pieces_;
  size_t size_;
  size_t max_size_;
  size_t budget_;
  size_t placeholders_ = 0;
  bool failed_ = false;
};

// A template cut into the text outside its placeholders and the
// placeholders themselves, in order; the text after an unclosed "{{" is
// outside.
struct TemplatePiece {
  std::string text;
  bool placeholder = false;
};

std::vector<TemplatePiece> template_pieces(std::string_view tmpl) {
  std::vector<TemplatePiece> out;
  size_t at = 0;
  while (at < tmpl.size()) {
    const size_t open = tmpl.find("{{", at);
    const size_t close = open == std::string_view::npos ? std::string_view::npos : tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.push_back({std::string(tmpl.substr(at)), false});
      break;
    }
    if (open > at) out.push_back({std::string(tmpl.substr(at, open - at)), false});
    out.push_back({std::string(tmpl.substr(open, close + 2 - open)), true});
    at = close + 2;
  }
  return out;
}

// A text in the form values are compared in (`normalized_value`, not
// trimmed), with the offset in the text each of its bytes came from, and
// the text's length at the end.
struct FoldedText {
  std::string text;
  std::vector<size_t> from;
};

FoldedText fold(std::string_view s) {
  FoldedText f;
  f.text.reserve(s.size());
  f.from.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    const size_t ws = white_space_len(s.substr(i));
    if (ws > 0) {
      if (f.text.empty() || f.text.back() != ' ') {
        f.text.push_back(' ');
        f.from.push_back(i);
      }
      i += ws;
      continue;
    }
    const char c = s[i];
    f.text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    f.from.push_back(i++);
  }
  f.from.push_back(s.size());
  return f;
}

// Whether a letter or digit (any script) ends right before `at` / starts
// at `at` in `s`.
bool letter_or_digit_before(std::string_view s, size_t at) {
  if (at == 0) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(p, 0, i, c);
  return c >= 0 && u_isalnum(c);
}

bool letter_or_digit_at(std::string_view s, size_t at) {
  if (at >= s.size()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  return c >= 0 && u_isalnum(c);
}

// For each prefix of `value`, the length of its longest proper prefix that
// is also its suffix: where a search goes on after a mismatch without
// comparing the value afresh.
std::vector<size_t> prefix_borders(std::string_view value) {
  std::vector<size_t> border(value.size(), 0);
  for (size_t i = 1, k = 0; i < value.size(); ++i) {
    while (k > 0 && value[i] != value[k]) k = border[k - 1];
    if (value[i] == value[k]) ++k;
    border[i] = k;
  }
  return border;
}

// Where `value` (normalized, not empty; `border` its prefix_borders) stands
// alone in the text `f` was folded from, left to right, none overlapping
// one taken before: [begin, end) in the text. One pass over the folded
// text: a value whose start recurs all over a long answer ("aaa...b" in
// "aaaa...") would otherwise be compared afresh at every place.
std::vector<std::pair<size_t, size_t>> standing_alone(std::string_view text, const FoldedText& f,
                                                      std::string_view value, const std::vector<size_t>& border) {
  std::vector<std::pair<size_t, size_t>> found;
  size_t next = 0;  // where in the folded text the next one may start
  for (size_t j = 0, k = 0; j < f.text.size(); ++j) {
    while (k > 0 && f.text[j] != value[k]) k = border[k - 1];
    if (f.text[j] == value[k]) ++k;
    if (k < value.size()) continue;
    k = border[k - 1];
    const size_t at = j + 1 - value.size();
    if (at < next) continue;
    const size_t begin = f.from[at];
    const size_t end = f.from[j] + 1;
    if (letter_or_digit_before(text, begin) || letter_or_digit_at(text, end)) continue;
    found.emplace_back(begin, end);
    next = j + 1;
  }
  return found;
}

// The text of `tmpl` outside its complete placeholders, one blank standing
// for each placeholder so that the words on either side stay apart.
std::string literal_text(std::string_view tmpl) {
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t open = tmpl.find("{{", at);
    const size_t close = open == std::string_view::npos ? open : tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(at));
      return out;
    }
    out.append(tmpl.substr(at, open - at));
    out.push_back(' ');
    at = close + 2;
  }
}

// Whether `text` holds a character that stands for a number in any script:
// a decimal digit, a superscript, a circled or a fraction digit, a numeral
// letter. Invalid bytes count as such, never as plain text.
bool holds_number_character(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return true;
    if (c < 0x80) {
      if (c >= '0' && c <= '9') return true;
      continue;
    }
    if ((U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NO_MASK | U_GC_NL_MASK)) != 0) return true;
    const int type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    if (type == U_NT_DECIMAL || type == U_NT_DIGIT) return true;
  }
  return false;
}

// Whether a run of non-blank characters of `text` holds an e-mail address
// or a URL.
bool holds_address(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t blank = white_space_len(text.substr(at));
    if (blank > 0) {
      at += blank;
      continue;
    }
    size_t end = at;
    while (end < text.size() && (blank = white_space_len(text.substr(end))) == 0) ++end;
    const std::string_view token = text.substr(at, end - at);
    if (looks_like_email(token) || looks_like_url(token)) return true;
    at = end;
  }
  return false;
}

}  // namespace

size_t max_derived_template_size(size_t answer_size) {
  if (answer_size > (kMaxTemplateBytes - kDerivedSlack) / kDerivedGrowth) return kMaxTemplateBytes;
  return std::min(kDerivedGrowth * answer_size + kDerivedSlack, kMaxTemplateBytes);
}

void collect_json_leaves(const boost::json::value& value, const std::string& prefix,
                         std::vector<TemplateSource>& out) {
  if (value.is_number()) {
    out.push_back({prefix, json_number_text(value)});
  } else if (value.is_string()) {
    const auto& s = value.get_string();
    if (s.size() >= 2) out.push_back({prefix, std::string(s.data(), s.size())});
  } else if (value.is_array()) {
    const auto& arr = value.get_array();
    for (size_t i = 0; i < arr.size() && i < kMaxArrayLeaves; ++i) {
      collect_json_leaves(arr[i], join_path(prefix, std::to_string(i)), out);
    }
  } else if (value.is_object()) {
    for (const auto& member : value.get_object()) {
      collect_json_leaves(member.value(), join_path(prefix, std::string_view(member.key().data(), member.key().size())),
                          out);
    }
  }
}

std::optional<std::string> derive_answer_template(std::string_view answer, std::string_view tool_result,
                                                  std::string_view arguments) {
  auto result = parse_json(tool_result);
  if (!result.ok()) return std::nullopt;

  Sources sources;
  auto args = parse_json(arguments);
  if (args.ok() && args->is_object()) {
    const size_t root = sources.add_node(kNoParent, "args");
    for (const auto& member : args->get_object()) {
      const boost::json::value& v = member.value();
      if (!v.is_number() && !(v.is_string() && v.get_string().size() >= 2)) continue;
      sources.add_value(sources.add_node(root, std::string_view(member.key().data(), member.key().size())), v);
    }
  }
  sources.add_leaves(kNoParent, *result);

  std::vector<LiteralCandidate>& candidates = sources.candidates;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const LiteralCandidate& a, const LiteralCandidate& b) { return a.literal.size() > b.literal.size(); });

  // Every candidate is looked for in what is left of the answer, so the work
  // is the number of candidates times the answer. Both grow with the input;
  // past a budget proportional to the input the template is not worth the
  // time, and none is derived.
  const size_t input = answer.size() + tool_result.size() + arguments.size();
  Rebuild t(answer, max_derived_template_size(answer.size()), kScanFactor * input + kScanSlack);
  // Literals that found nothing since the text last changed find nothing
  // again: a result repeating one value under many keys costs one search.
  std::unordered_set<std::string_view> fruitless;
  size_t replaced = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string_view literal = candidates[i].literal;
    if (literal.empty() || fruitless.contains(literal)) continue;
    const size_t here = t.replace(candidates, i);
    if (t.failed()) return std::nullopt;
    if (here == 0) {
      fruitless.insert(literal);
    } else {
      fruitless.clear();
      replaced += here;
    }
  }
  if (replaced == 0) return std::nullopt;
  return t.text(sources);
}

bool template_has_no_literal_data(const std::vector<std::string>& vocab, std::string_view tmpl) {
  std::string outside;
  size_t at = 0;
  while (true) {
    const size_t open = tmpl.find("{{", at);
    if (open == std::string_view::npos) {
      outside.append(tmpl.substr(at));
      break;
    }
    const size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      outside.append(tmpl.substr(at));
      break;
    }
    outside.append(tmpl.substr(at, open - at));
    at = close + 2;
  }
  const std::vector<SlotSpan> spans = scan_slots(outside, vocab);
  if (spans.empty()) return true;
  if (std::any_of(spans.begin(), spans.end(), [](const SlotSpan& s) { return s.kind != SlotType::Text; })) return false;
  // Looked up, not compared with every entry: a template of many names
  // against a long vocabulary.
  std::unordered_set<std::string, RandomStringHash, std::equal_to<>> entries;
  entries.reserve(vocab.size());
  for (const std::string& entry : vocab) entries.insert(ascii_lower(entry));
  return std::none_of(spans.begin(), spans.end(),
                      [&](const SlotSpan& s) { return entries.contains(ascii_lower(s.text)); });
}

bool template_keeps_no_data(const std::vector<std::string>& vocab, std::string_view tmpl) {
  if (!template_has_no_literal_data(vocab, tmpl)) return false;
  const std::string outside = literal_text(tmpl);
  return !holds_number_character(outside) && !holds_address(outside) && dates_in(outside).empty();
}

std::optional<std::string> without_question_data(std::string_view tmpl, std::string_view question,
                                                 const std::vector<std::string>& vocab, std::string_view arguments) {
  QuestionData data = question_data(question, scan_slots(question, vocab));
  if (data.values.empty() && data.name_words.empty() && data.dates.empty()) return std::string(tmpl);
  std::vector<std::string>& values = data.values;
  // A value longer than the template cannot stand in it.
  std::erase_if(values, [&](const std::string& v) { return v.size() > tmpl.size(); });
  // Each value is looked for over the whole template: a question of
  // thousands of values against a long template would take its thread for
  // seconds. Past this much work the template is refused, as one that may
  // hold data it could not place.
  if (values.size() > kQuestionDataWork / std::max<size_t>(tmpl.size(), 1)) return std::nullopt;
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  // The placeholder of each argument that could hold a value, by its
  // normalized text; the first argument of a text holds it.
  std::unordered_map<std::string, std::string, RandomStringHash, std::equal_to<>> holder_of;
  auto parsed = parse_json(arguments);
  if (parsed.ok() && parsed->is_object()) {
    for (const auto& member : parsed->get_object()) {
      const boost::json::value& v = member.value();
      std::string text;
      if (v.is_number()) {
        text = json_number_text(v);
      } else if (v.is_string()) {
        text.assign(v.get_string().data(), v.get_string().size());
      } else {
        continue;
      }
      holder_of.try_emplace(normalized_value(text),
                            "{{args." + std::string(member.key().data(), member.key().size()) + "}}");
    }
  }

  std::vector<TemplatePiece> pieces = template_pieces(tmpl);
  for (const std::string& value : values) {
    const std::vector<size_t> border = prefix_borders(value);
    std::optional<std::string_view> placeholder;
    std::vector<TemplatePiece> next;
    next.reserve(pieces.size());
    for (TemplatePiece& piece : pieces) {
      if (piece.placeholder) {
        next.push_back(std::move(piece));
        continue;
      }
      const FoldedText folded = fold(piece.text);
      size_t from = 0;
      for (const auto& [begin, end] : standing_alone(piece.text, folded, value, border)) {
        if (!placeholder) {
          auto holder = holder_of.find(value);
          if (holder == holder_of.end()) return std::nullopt;
          placeholder = holder->second;
        }
        if (begin > from) next.push_back({piece.text.substr(from, begin - from), false});
        next.push_back({std::string(*placeholder), true});
        from = end;
      }
      if (from < piece.text.size()) next.push_back({piece.text.substr(from), false});
    }
    pieces = std::move(next);
  }
  // What is left of the question's data is in no argument: a part of a
  // name ("Jane" of "Jane Victim") or a date spelled another way ("the
  // second of May" for 2026-05-02).
  for (const TemplatePiece& piece : pieces) {
    if (piece.placeholder) continue;
    if (holds_a_word_of(piece.text, data.name_words) || names_a_date_of(piece.text, data.dates)) return std::nullopt;
  }
  std::string out;
  for (const TemplatePiece& piece : pieces) out += piece.text;
  return out;
}

}  // namespace zelph
