/*
 * Turns the planner's operation catalog into prompts, sends them to one model in turn and writes
 * the questions from its replies as lines of JSON. The catalog is first flattened into text
 * outlines, which feed all the prompts, the last of them asking for questions that no operation
 * answers. Each reply is split and cleaned into questions, which pass a duplicate check shared by
 * the whole run. Rows gather in memory and are written after the last job, so a failed or
 * timed-out call ends the command before the output file is touched.
 */
#include "commands/augment_command.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

#include "execution/model_call.hpp"
#include "providers/model_request.hpp"
#include "providers/provider.hpp"
#include "router/router.hpp"
#include "util/async.hpp"
#include "util/duration.hpp"
#include "util/json_debug.hpp"
#include "util/json_write.hpp"
#include "util/gateway_files.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// The shortest time-out a generation call gets, in seconds: long answers
// take a while.
constexpr uint64_t kGenerationMinTimeoutSecs = 120;
// Both limits are inclusive and count bytes, not characters: a line of 6 bytes passes and one of 5
// does not, and an accented letter in UTF-8 counts as two or more.
constexpr size_t kGeneratedMinBytes = 6;
constexpr size_t kGeneratedMaxBytes = 200;

bool is_numbering_char(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == ')' || c == '*' || c == '-' || c == '.';
}

std::string generated_row(std::string_view question, std::string_view label) {
  boost::json::object row;
  row["question"] = question;
  row["generated_for"] = label;
  return write_json(row);
}

}  // namespace

std::vector<OperationOutline> describe_operation_params(const Router& router) {
  std::vector<OperationOutline> out;
  // Without a catalog the list is empty, which run_augment reports as having nothing to augment.
  if (!router.plan_catalog) return out;
  for (const PlanOperation& op : router.plan_catalog->operations) {
    std::string params;
    for (const auto& [name, param] : op.params) {
      // An enum parameter "state" with the values open and closed and no description becomes
      // "state (enum) one of open/closed".
      std::string text = fmt::format("{} ({})", name, param.type);
      if (param.type == "enum") {
        std::string values;
        for (const std::string& v : param.values) {
          if (!values.empty()) values += '/';
          values += v;
        }
        text += " one of " + values;
      }
      // A description takes precedence; the pattern is shown only when there is no description to
      // explain the value.
      if (!param.description.empty()) {
        text += ": " + param.description;
      } else if (param.pattern) {
        text += " matching the regular expression " + *param.pattern;
      }
      if (!params.empty()) params += ", ";
      params += text;
    }
    out.push_back(OperationOutline{op.name, op.description, std::move(params)});
  }
  return out;
}

std::string negatives_prompt(size_t per_op, const std::vector<OperationOutline>& outlines) {
  std::string list;
  for (const std::string& line : operation_list_lines(outlines)) {
    if (!list.empty()) list += '\n';
    list += line;
  }
  return fmt::format(
      "An assistant can only do these operations:\n{}\nWrite {} questions its users might plausibly ask that NONE "
      "of these operations answers exactly: explanations, advice, trends and comparisons over time, other topics, "
      "small talk, writing tasks. Some should mention the same kinds of values the operations use.",
      list, per_op);
}

// Takes one question from each line and strips list marks and quotes around it. The line `2)
// "Which orders are open?"` loses "2) " and then both quotes, leaving the bare question. Numbering
// has to go first, since the opening quote only reaches the front once it is gone.
std::vector<std::string> questions_from_reply(std::string_view reply) {
  std::vector<std::string> out;
  while (true) {
    // On the last line no newline is found, and substr with npos then takes all that remains; the
    // loop ends after that line.
    const size_t nl = reply.find('\n');
    std::string_view line = reply.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    while (!line.empty() && is_numbering_char(line.front())) line.remove_prefix(1);
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    line = trim_white_space(line);
    // A closing colon marks a lead-in such as "Here are the questions:", which is not a question
    // itself. The size test comes first and rules out empty lines, on which back() would not be
    // allowed.
    if (line.size() >= kGeneratedMinBytes && line.size() <= kGeneratedMaxBytes && line.back() != ':') {
      out.emplace_back(line);
    }
    if (nl == std::string_view::npos) break;
    reply.remove_prefix(nl + 1);
  }
  return out;
}

asio::awaitable<Result<void>> run_augment(const Router& router, cli::Augment args, OfflineOutput output) {
  std::string model_name;
  // An explicit model wins over the planner's own; with neither there is nothing to call.
  if (args.model) {
    model_name = *args.model;
  } else if (router.config.planner) {
    model_name = router.config.planner->model;
  } else {
    co_return Error("no --model and no planner.model");
  }
  const std::vector<OperationOutline> outlines = describe_operation_params(router);
  if (outlines.empty()) co_return Error("no planner operations to augment");

  std::vector<ChoicePair> jobs = generation_prompts(args.per_op, outlines);
  // Added last, so a question that an earlier job already produced is not taken again as a
  // negative.
  jobs.emplace_back("negatives", negatives_prompt(args.per_op, outlines));

  std::unordered_set<std::string> seen;
  std::vector<std::string> rows;
  for (const auto& [label, prompt] : jobs) {
    // The name is the same for every job, so an unknown model is reported in the first pass,
    // before any call is made.
    const ModelConfig* model = find_model(router.config, model_name);
    if (model == nullptr) co_return Error("unknown model " + model_name);
    std::shared_ptr<Provider> provider = provider_of(router, *model);
    if (!provider) co_return provider_not_initialised(*model);

    ModelRequest request;
    request.system = std::string(kGeneratorSystem);
    request.messages.push_back(ChatMessage::user(prompt));
    request.temperature = 1.0f;
    request.max_tokens = 2000;
    // The floor only ever raises the model's time-out: 30 seconds become 120, while 300 stay 300.
    const uint64_t secs =
        std::max(model->call_timeout_secs(router.config.routing.default_timeout_secs), kGenerationMinTimeoutSecs);
    const std::chrono::nanoseconds timeout = duration_from_secs(secs);
    std::optional<ProviderResult<Completion>> reply = co_await chat_with_timeout(*provider, *model, request, timeout);
    // No value means the time ran out; a reply that holds an error is the provider's own failure
    // and is passed on as such.
    if (!reply) co_return Error("generation timed out");
    if (!reply->ok()) co_return reply->error().to_error();

    size_t accepted = 0;
    for (std::string& question : questions_from_reply(reply->value().text)) {
      // Compared in lower case across all jobs, so "Show open orders" and "show open orders" count
      // as one. The first keeps its spelling and label; later ones are skipped and not counted as
      // accepted.
      if (!seen.insert(unicode_lower(question)).second) continue;
      rows.push_back(generated_row(question, label));
      ++accepted;
    }
    (void)offline_put(output.err, fmt::format("{}: {} questions\n", label, accepted));
  }

  std::string text;
  for (const std::string& row : rows) {
    text += row;
    text += '\n';
  }
  // `text` is still empty here. A push rather than assigning a literal, which
  // g++ 12 misreports as an overlapping copy (-Wrestrict).
  if (rows.empty()) text.push_back('\n');
  // Generated questions may repeat the operations' own examples: for the
  // operator alone, as the labels are.
  auto write = [path = args.out, text = std::move(text)] {
    return write_output_file(path, text, OutputKind::QuotesTraces);
  };
  Result<void> written = co_await run_blocking(write);
  if (!written.ok()) co_return std::move(written).error();
  co_return offline_put(
      output.out,
      fmt::format("wrote {} questions to {}; label them with: zelphgw label {}\n", rows.size(), shown_value(args.out),
                  shown_value(args.out)));
}

}  // namespace zelph
