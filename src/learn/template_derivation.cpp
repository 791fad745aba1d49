#include "learn/template_derivation.hpp"

#include <algorithm>
#include <cmath>

#include "learn/answer_template.hpp"
#include "learn/shapes.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

constexpr size_t kMaxArrayLeaves = 50;
// A derived template may be this many times as long as its answer, plus the
// slack, which leaves room for long paths in short answers.
constexpr size_t kDerivedGrowth = 8;
constexpr size_t kDerivedSlack = 1024;

struct LiteralCandidate {
  std::string placeholder;
  std::string literal;
};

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

void add_candidates(const TemplateSource& source, std::vector<LiteralCandidate>& out) {
  const std::string& s = source.text;
  if (short_digits(s)) return;
  out.push_back({"{{" + source.path + "}}", s});
  std::optional<double> x = parse_decimal(s);
  if (!x) return;
  const bool has_point = s.find('.') != std::string::npos;
  // A rounded form of one digit would stand for every lone digit of the
  // answer (2.7 would claim each "3"), so it is not offered.
  std::string n0 = group_thousands(fixed_decimals(*x, 0));
  if (!short_digits(n0)) out.push_back({"{{" + source.path + "|N0}}", std::move(n0)});
  if (has_point) out.push_back({"{{" + source.path + "|N1}}", group_thousands(fixed_decimals(*x, 1))});
  if (*x > 0 && *x <= 1 && has_point) {
    out.push_back({"{{" + source.path + "|P0}}", fixed_decimals(*x * 100, 0) + "%"});
    out.push_back({"{{" + source.path + "|P1}}", fixed_decimals(std::round(*x * 1000) / 10, 1) + "%"});
  }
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

// The answer as it is being rebuilt: stretches of the answer's own text and
// the placeholders put in so far. Literals are only looked for inside the
// answer's own stretches, so a literal that also occurs in an inserted
// placeholder's path ("2024" in {{sales-2024-total}}) is never replaced
// there. The checks around an occurrence still read the neighbouring bytes
// of the rebuilt text, placeholder braces included.
class Rebuild {
 public:
  explicit Rebuild(std::string_view answer) : size_(answer.size()) {
    if (!answer.empty()) pieces_.push_back({std::string(answer), false});
  }

  size_t size() const { return size_; }

  // Replaces the accepted occurrences of the candidate's literal in the
  // answer's own stretches; returns how many were replaced.
  size_t replace(const LiteralCandidate& c) {
    std::vector<Piece> out;
    size_t replaced = 0;
    int last_byte = kNone;  // the last byte of the piece before, as it was
    for (size_t k = 0; k < pieces_.size(); ++k) {
      Piece& piece = pieces_[k];
      const int piece_last = static_cast<unsigned char>(piece.text.back());
      if (piece.placeholder || piece.text.find(c.literal) == std::string::npos) {
        if (replaced > 0) out.push_back(std::move(piece));
        last_byte = piece_last;
        continue;
      }
      const std::string& t = piece.text;
      // The piece after an answer stretch is always a placeholder, so the
      // byte after the stretch is its opening brace.
      const int after_piece = k + 1 < pieces_.size() ? static_cast<unsigned char>(pieces_[k + 1].text.front()) : kNone;
      auto byte_at = [&](size_t i) -> int {
        if (i < t.size()) return static_cast<unsigned char>(t[i]);
        return i == t.size() ? after_piece : kNone;
      };
      size_t copied = 0;
      size_t here = 0;
      for (size_t at = t.find(c.literal); at != std::string::npos; at = t.find(c.literal, at + c.literal.size())) {
        const size_t end = at + c.literal.size();
        const int prev = at > 0 ? static_cast<unsigned char>(t[at - 1]) : last_byte;
        if (!accepted_before(prev) || !accepted_after(byte_at(end), byte_at(end + 1))) continue;
        if (replaced == 0 && here == 0) {
          for (size_t j = 0; j < k; ++j) out.push_back(std::move(pieces_[j]));
        }
        if (at > copied) out.push_back({t.substr(copied, at - copied), false});
        out.push_back({c.placeholder, true});
        size_ = size_ - c.literal.size() + c.placeholder.size();
        copied = end;
        ++here;
      }
      last_byte = piece_last;
      if (here == 0) {
        if (replaced > 0) out.push_back(std::move(piece));
        continue;
      }
      if (copied < t.size()) out.push_back({t.substr(copied), false});
      replaced += here;
    }
    if (replaced > 0) pieces_ = std::move(out);
    return replaced;
  }

  std::string text() const {
    std::string out;
    out.reserve(size_);
    for (const Piece& p : pieces_) out += p.text;
    return out;
  }

 private:
  struct Piece {
    std::string text;  // never empty
    bool placeholder;
  };
  std::vector<Piece> pieces_;
  size_t size_;
};

}  // namespace

size_t max_derived_template_size(size_t answer_size) {
  return kDerivedGrowth * answer_size + kDerivedSlack;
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

  std::vector<TemplateSource> sources;
  if (auto args = parse_json(arguments); args.ok() && args->is_object()) {
    for (const auto& member : args->get_object()) {
      const std::string path = "args." + std::string(member.key().data(), member.key().size());
      const boost::json::value& v = member.value();
      if (v.is_number()) {
        sources.push_back({path, json_number_text(v)});
      } else if (v.is_string() && v.get_string().size() >= 2) {
        sources.push_back({path, std::string(v.get_string().data(), v.get_string().size())});
      }
    }
  }
  collect_json_leaves(*result, "", sources);

  std::vector<LiteralCandidate> candidates;
  for (const TemplateSource& s : sources) add_candidates(s, candidates);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const LiteralCandidate& a, const LiteralCandidate& b) { return a.literal.size() > b.literal.size(); });

  // A long path can stand in for a two-byte literal, and an answer can hold
  // many of them: past the bound the template is not worth storing, so stop
  // building it at once.
  const size_t limit = max_derived_template_size(answer.size());
  Rebuild t(answer);
  size_t replaced = 0;
  for (const LiteralCandidate& c : candidates) {
    if (c.literal.empty()) continue;
    replaced += t.replace(c);
    if (t.size() > limit) return std::nullopt;
  }
  if (replaced == 0) return std::nullopt;
  return t.text();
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
  for (const SlotSpan& span : scan_slots(outside, vocab)) {
    if (span.kind != SlotType::Text) return false;
    for (const std::string& entry : vocab) {
      if (equal_ignoring_ascii_case(span.text, entry)) return false;
    }
  }
  return true;
}

}  // namespace zelph
