#include "config/rules.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <cstdlib>

#include "util/regex.hpp"
#include "util/json_write.hpp"
#include "util/yaml_scalar.hpp"

namespace zelph {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

bool lowered_keywords_match(const std::vector<std::string>& lowered_keywords, std::string_view lowered_question) {
  return std::any_of(lowered_keywords.begin(), lowered_keywords.end(),
                     [&](const std::string& k) { return lowered_question.find(k) != std::string_view::npos; });
}

}  // namespace

bool keywords_match(const std::vector<std::string>& keywords, std::string_view lowered_question) {
  return std::any_of(keywords.begin(), keywords.end(), [&](const std::string& k) {
    return lowered_question.find(unicode_lower(k)) != std::string_view::npos;
  });
}

std::string json_escape_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string substitute_placeholders(std::string_view text,
                                    const std::vector<std::pair<std::string, std::string>>& captures) {
  if (captures.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      size_t close = text.find("}}", i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = text.substr(i + 2, close - i - 2);
        auto hit = std::find_if(captures.begin(), captures.end(), [&](const auto& c) { return c.first == name; });
        if (hit != captures.end()) {
          out += json_escape_content(hit->second);
          i = close + 2;
          continue;
        }
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

CompiledRules::CompiledRules() = default;
CompiledRules::~CompiledRules() = default;
CompiledRules::CompiledRules(CompiledRules&&) noexcept = default;
CompiledRules& CompiledRules::operator=(CompiledRules&&) noexcept = default;

Result<CompiledRules> CompiledRules::compile(std::vector<Rule> rules) {
  CompiledRules out;
  out.patterns_.reserve(rules.size());
  out.lowered_any_.reserve(rules.size());
  for (const Rule& rule : rules) {
    std::vector<std::string> lowered;
    lowered.reserve(rule.any.size());
    for (const std::string& k : rule.any) lowered.push_back(unicode_lower(k));
    out.lowered_any_.push_back(std::move(lowered));
    if (!rule.pattern) {
      out.patterns_.push_back(nullptr);
      continue;
    }
    RE2::Options options;
    // Compile failures are reported through the returned error, not stderr.
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2_syntax(*rule.pattern), options);
    if (!re->ok()) return Error(fmt::format("rule '{}' has an invalid pattern: {}", rule.name, re->error()));
    out.patterns_.push_back(std::move(re));
  }
  out.rules_ = std::move(rules);
  return out;
}

bool CompiledRules::matches(size_t i, std::string_view question, std::string_view lowered_question) const {
  if (lowered_keywords_match(lowered_any_.at(i), lowered_question)) return true;
  const RE2* re = patterns_.at(i).get();
  return re != nullptr && RE2::PartialMatch(re2::StringPiece(question.data(), question.size()), *re);
}

std::optional<size_t> CompiledRules::first_match(std::string_view question) const {
  if (rules_.empty()) return std::nullopt;
  std::string lowered = unicode_lower(question);
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (matches(i, question, lowered)) return i;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> CompiledRules::named_captures(size_t i,
                                                                               std::string_view question) const {
  std::vector<std::pair<std::string, std::string>> out;
  const RE2* re = patterns_.at(i).get();
  if (re == nullptr) return out;
  const int groups = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
  if (!re->Match(re2::StringPiece(question.data(), question.size()), 0, question.size(), RE2::UNANCHORED, sub.data(),
                 groups + 1)) {
    return out;
  }
  std::vector<std::pair<int, std::string>> named;
  for (const auto& [name, index] : re->NamedCapturingGroups()) named.emplace_back(index, name);
  std::sort(named.begin(), named.end());
  for (const auto& [index, name] : named) {
    const re2::StringPiece& piece = sub[static_cast<size_t>(index)];
    // A group that took no part in the match has no position at all.
    if (piece.data() == nullptr) continue;
    out.emplace_back(name, std::string(piece.data(), piece.size()));
  }
  return out;
}

std::string CompiledRules::tool_arguments(size_t i, std::string_view question) const {
  const Rule& rule = rules_.at(i);
  if (!rule.respond_with_tool) return {};
  std::string text = write_json(rule.respond_with_tool->arguments);
  return substitute_placeholders(text, named_captures(i, question));
}

}  // namespace zelph

namespace zelph::yaml {

namespace {

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

boost::json::value plain_scalar_json(const std::string& text) {
  ScalarValue v = resolve_plain(text);
  switch (v.kind) {
    case ScalarValue::Kind::Null: return nullptr;
    case ScalarValue::Kind::Bool: return v.boolean;
    case ScalarValue::Kind::Unsigned: return v.unsigned_value;
    case ScalarValue::Kind::Signed: return v.signed_value;
    case ScalarValue::Kind::Float:
      if (!std::isfinite(v.float_value)) return nullptr;
      return v.float_value;
    case ScalarValue::Kind::Wide:
      // Beyond 64 bits a decimal integer travels as the nearest double;
      // other bases have no such reading and stay text.
      if (auto f = parse_float(text); f && std::isfinite(*f)) return *f;
      return boost::json::string(text);
    case ScalarValue::Kind::String: break;
  }
  return boost::json::string(text);
}

}  // namespace

Status read_json_value(Reader& r, boost::json::value& out) {
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  switch (n->kind) {
    case NodeKind::Void:
      out = nullptr;
      return std::nullopt;
    case NodeKind::Alias:
      return place(custom_error("EOF while parsing a value"), n->mark, r.path());
    case NodeKind::Scalar:
      if (n->style != ScalarStyle::Plain || n->tag == kTagStr) {
        out = boost::json::string(n->text);
      } else {
        out = plain_scalar_json(n->text);
      }
      return std::nullopt;
    case NodeKind::Sequence: {
      boost::json::array arr;
      ZELPH_YAML_TRY(read_sequence(r, "a sequence", [&arr](Reader& item) -> Status {
        boost::json::value v;
        ZELPH_YAML_TRY(read_json_value(item, v));
        arr.push_back(std::move(v));
        return std::nullopt;
      }));
      out = std::move(arr);
      return std::nullopt;
    }
    case NodeKind::Mapping: {
      boost::json::object obj;
      ZELPH_YAML_TRY(read_mapping(r, "a map", [&obj](Reader& key, Reader& value) -> Status {
        std::string k;
        ZELPH_YAML_TRY(read_string(key, k));
        boost::json::value v;
        ZELPH_YAML_TRY(read_json_value(value, v));
        obj[k] = std::move(v);
        return std::nullopt;
      }));
      out = std::move(obj);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zelph::yaml
