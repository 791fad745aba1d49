#include "learn/template_derivation.hpp"

#include <algorithm>
#include <cmath>

#include "learn/answer_template.hpp"
#include "learn/shapes.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace {

constexpr size_t kMaxArrayLeaves = 50;

struct Candidate {
  std::string placeholder;
  std::string literal;
};

std::string number_text(const boost::json::value& v) { return write_json(v, JsonStyle::Compact); }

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

void add_candidates(const TemplateSource& source, std::vector<Candidate>& out) {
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

bool accepted_before(std::string_view t, size_t a) {
  if (a == 0) return true;
  const char c = t[a - 1];
  return !is_ascii_alnum(c) && c != ',' && c != '.' && c != '{';
}

bool accepted_after(std::string_view t, size_t b) {
  if (b == t.size()) return true;
  const char c = t[b];
  if (is_ascii_alnum(c) || c == '}') return false;
  if (c == ',' || c == '.') return b + 1 >= t.size() || !is_ascii_digit(t[b + 1]);
  return true;
}

// Replaces the accepted occurrences of the candidate's literal; returns how
// many were replaced.
size_t replace_literal(std::string& t, const Candidate& c) {
  std::string out;
  size_t replaced = 0;
  size_t copied = 0;
  for (size_t at = t.find(c.literal); at != std::string::npos; at = t.find(c.literal, at + c.literal.size())) {
    const size_t end = at + c.literal.size();
    if (!accepted_before(t, at) || !accepted_after(t, end)) continue;
    out.append(t, copied, at - copied);
    out += c.placeholder;
    copied = end;
    ++replaced;
  }
  if (replaced == 0) return 0;
  out.append(t, copied, std::string::npos);
  t = std::move(out);
  return replaced;
}

}  // namespace

void collect_json_leaves(const boost::json::value& value, const std::string& prefix,
                         std::vector<TemplateSource>& out) {
  if (value.is_number()) {
    out.push_back({prefix, number_text(value)});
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
        sources.push_back({path, number_text(v)});
      } else if (v.is_string() && v.get_string().size() >= 2) {
        sources.push_back({path, std::string(v.get_string().data(), v.get_string().size())});
      }
    }
  }
  collect_json_leaves(*result, "", sources);

  std::vector<Candidate> candidates;
  for (const TemplateSource& s : sources) add_candidates(s, candidates);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.literal.size() > b.literal.size(); });

  std::string t(answer);
  size_t replaced = 0;
  for (const Candidate& c : candidates) {
    if (c.literal.empty()) continue;
    replaced += replace_literal(t, c);
  }
  if (replaced == 0) return std::nullopt;
  return t;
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
  auto equal_ignoring_ascii_case = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             auto low = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
             return low(x) == low(y);
           });
  };
  for (const SlotSpan& span : scan_slots(outside, vocab)) {
    if (span.kind != SlotType::Text) return false;
    for (const std::string& entry : vocab) {
      if (equal_ignoring_ascii_case(span.text, entry)) return false;
    }
  }
  return true;
}

}  // namespace zelph
