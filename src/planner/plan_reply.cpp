#include "planner/plan_reply.hpp"

#include <boost/json/object.hpp>

#include "learn/answer_template.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

constexpr uint64_t kMaxRows = 50;

size_t count_openings(std::string_view t) {
  size_t n = 0;
  for (size_t pos = t.find("{{"); pos != std::string_view::npos; pos = t.find("{{", pos + 2)) ++n;
  return n;
}

// Takes from `budget` the bytes that the indented form of `v` at `depth`
// adds to its compact form (line breaks, indentation, the blank after each
// colon); false, without walking further, once the budget is used up.
bool plan_indent_fits(const boost::json::value& v, size_t depth, size_t& budget) {
  auto take = [&budget](size_t n) {
    if (n > budget) return false;
    budget -= n;
    return true;
  };
  if (const boost::json::array* a = v.if_array()) {
    if (a->empty()) return true;
    for (const boost::json::value& e : *a) {
      if (!take(1 + 2 * (depth + 1)) || !plan_indent_fits(e, depth + 1, budget)) return false;
    }
    return take(1 + 2 * depth);
  }
  if (const boost::json::object* o = v.if_object()) {
    if (o->empty()) return true;
    for (const auto& m : *o) {
      if (!take(2 + 2 * (depth + 1)) || !plan_indent_fits(m.value(), depth + 1, budget)) return false;
    }
    return take(1 + 2 * depth);
  }
  return true;
}

std::optional<std::string> plan_answer_within(std::string text, size_t max_bytes) {
  if (text.size() > max_bytes) return std::nullopt;
  return text;
}

}  // namespace

std::optional<Plan> parse_plan_reply(std::string_view reply) {
  const size_t first = reply.find('{');
  const size_t last = reply.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  auto value = parse_json(reply.substr(first, last - first + 1));
  if (!value.ok() || !value->is_object()) return std::nullopt;
  const boost::json::object* plan = &value->get_object();
  if (auto it = plan->find("plan"); it != plan->end()) {
    if (!it->value().is_object()) return std::nullopt;
    plan = &it->value().get_object();
  }
  auto op = plan->find("op");
  if (op == plan->end() || !op->value().is_string()) return std::nullopt;
  Plan out;
  out.op = std::string(op->value().get_string());
  if (auto params = plan->find("params"); params != plan->end()) {
    out.params = params->value();
  } else {
    out.params = boost::json::object();
  }
  return out;
}

std::optional<std::string> render_plan_answer(const PlanOperation& op, const boost::json::value& params,
                                              ExecutorOutcome outcome, size_t max_bytes) {
  if (outcome.answer && !trim_white_space(*outcome.answer).empty()) {
    return plan_answer_within(std::move(*outcome.answer), max_bytes);
  }

  boost::json::value& data = outcome.data;
  if (!op.answer_template) {
    // Without a template, the rows as a table, else the data itself as
    // indented JSON (without the parameters the context would add).
    const boost::json::value* rows = &data;
    if (const boost::json::object* obj = data.if_object()) rows = obj->if_contains("rows");
    if (rows == nullptr || !rows->is_array()) {
      size_t budget = max_bytes;
      if (!plan_indent_fits(data, 0, budget)) return std::nullopt;
      return plan_answer_within(write_json(data, JsonStyle::Pretty), max_bytes);
    }
  }

  // The data becomes the context without a copy: a reply may be tens of
  // megabytes. Moving by construction keeps the data's storage (an
  // assignment across storages would copy it).
  boost::json::value context = [&data]() -> boost::json::value {
    if (data.is_object()) return boost::json::value(std::move(data));
    boost::json::object rows(data.storage());
    rows.emplace("rows", std::move(data));
    return boost::json::value(std::move(rows));
  }();
  boost::json::object& ctx = context.get_object();
  ctx.insert_or_assign("params", params);
  ctx.insert_or_assign("args", params);

  if (!op.answer_template) {
    return render_template_within("{{rows|table}}", context, "", {}, kMaxRows, max_bytes);
  }
  const std::string& tmpl = *op.answer_template;
  if (count_resolved_placeholders(tmpl, context) < count_openings(tmpl)) return std::nullopt;
  // A template repeating a placeholder over a large value stops at the cap
  // instead of growing past it first.
  return render_template_within(tmpl, context, "", {}, kMaxRows, max_bytes);
}

}  // namespace zelph
