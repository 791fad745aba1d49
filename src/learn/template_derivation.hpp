// Drawing an answer template out of a worked answer: the literal values that
// came from the tool result or the call's arguments become placeholders (with
// number filters for their rounded, grouped and percent forms), the teaching
// question's own values are taken out, and the check of what no agreement
// may share (numbers in any script, addresses, dates, vocabulary entries).
// Whom a template that passes is served to is learn/template_agreement's.
// Pure; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelph {

// Where a literal of an answer may come from: a template path ("args.city",
// "rows.0.name") and the value's literal text.
struct TemplateSource {
  std::string path;
  std::string text;
};

// Appends the leaves of `value` under `prefix` to `out`: a number with its
// JSON text, a string of at least 2 bytes with its content; arrays by index
// (first 50 elements only), objects by key in stored order; nulls, booleans
// and shorter strings give nothing.
void collect_json_leaves(const boost::json::value& value, const std::string& prefix,
                         std::vector<TemplateSource>& out);

// The answer template drawn from `answer`: every literal of an argument
// member or a result leaf (also in its N0/N1/P0/P1 forms for numbers) that
// stands alone in the answer (not inside a longer word or number) becomes
// its placeholder, longest literals first, arguments before result leaves
// for equal lengths. Single-digit literals are never replaced, and nothing
// inside a placeholder put in before is ever matched. None when
// `tool_result` is not JSON or nothing was replaced; none too, and the work
// stopped at once, when the template grows past `max_derived_template_size`
// of the answer or past kMaxTemplatePlaceholders placeholders, or when the
// searches for literals have scanned a fixed multiple of the input (such a
// template is refused rather than stored with a route). Time and memory
// stay within a small multiple of the input's size.
std::optional<std::string> derive_answer_template(std::string_view answer, std::string_view tool_result,
                                                  std::string_view arguments);

// The longest template `derive_answer_template` builds for an answer of
// `answer_size` bytes: a small multiple of it, plus room for long paths in a
// short answer, and never more than kMaxTemplateBytes.
size_t max_derived_template_size(size_t answer_size);

// True when the text of `tmpl` outside its complete placeholders holds no
// date, code or number slot and no Text slot equal (ASCII case ignored) to a
// `vocab` entry; text after an unclosed "{{" counts as outside.
bool template_has_no_literal_data(const std::vector<std::string>& vocab, std::string_view tmpl);

// True when no turn's agreement could make `tmpl` anyone's to share: its
// literal text holds no date, code or number slot and no `vocab` entry
// (`template_has_no_literal_data`), no character standing for a number in
// any script (superscript, circled and fraction digits too), no e-mail
// address, URL or date in words. Which requesters a template that passes
// is served to is decided by agreement (learn/template_agreement.hpp), not
// by its words. One pass over the template, plus its slot scan.
bool template_keeps_no_data(const std::vector<std::string>& vocab, std::string_view tmpl);

// `tmpl` rid of the teaching question's own data, which would otherwise be
// repeated to everyone whose question has the same shape. Every slot value
// of `question` (`scan_slots` with `vocab`: each name, quoted text, code,
// date or number) is looked for in the text outside the template's
// placeholders token by token: ASCII case ignored, any run of white space
// standing for any other, no letter or digit (of any script) beside it. Where
// it stands, it becomes the placeholder of the call argument that holds it
// ("{{args.name}}", the argument's string or number text equal to the value
// compared the same way, the first such member in stored order); when no
// argument holds it, there is no template (none). Longer values are looked
// at first. Then what is left may hold no word of a Text value (a part of a
// name, common short words aside) and no date of the question in another
// spelling (`names_a_date_of`), or there is no template either. A template
// holding none of them comes back unchanged. A question with more distinct
// values than 16 Mi divided by the template's size has none either (the
// work is values times template).
std::optional<std::string> without_question_data(std::string_view tmpl, std::string_view question,
                                                 const std::vector<std::string>& vocab, std::string_view arguments);

}  // namespace zelph
