/*
 * Turns parsed answers into a Completion or a vector of floats. The lookups `member` and
 * `string_of` accept null and return null, so they can be nested along a path, and a gap anywhere
 * on it ends as a zero count or an empty field. Only a missing choice or embedding becomes an
 * error. The stop reason is chosen by precedence, with refusals and tool calls ahead of what the
 * upstream reports.
 */
#include "providers/openai_decode.hpp"
#include "util/text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

ProviderError malformed(std::string text) { return ProviderError(ProviderError::Kind::Malformed, std::move(text)); }

}  // namespace

// Strips one white space character at a time by its length in bytes; a length of 0 means other
// text has been reached. Empty text counts as blank.
bool is_blank(std::string_view text) {
  while (!text.empty()) {
    const size_t n = white_space_len(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

// Both integer kinds are checked because Boost.JSON parses a number into int64 when it fits and
// into uint64 only above that. So 4294967297 gives 1, while -5 and 12.0 give 0.
uint32_t token_count(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_uint64()) return static_cast<uint32_t>(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint32_t>(static_cast<uint64_t>(v->get_int64()));
  return 0;
}

// The result points into `v` and lasts only as long as that document stays alive and unchanged.
const json::value* member(const json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

const json::string* string_of(const json::value* v) { return v ? v->if_string() : nullptr; }

// Only the first choice is read. A choice without a message is no error: it gives empty text and
// no message tool calls.
ProviderResult<Completion> decode_chat_completion(const json::value& answer, const ModelConfig& model) {
  const json::value* choices = member(&answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return malformed("no choices");
  const json::value* choice = &choices->as_array()[0];
  const json::value* message = member(choice, "message");
  const json::string* finish = string_of(member(choice, "finish_reason"));

  Completion out;
  if (const json::string* content = string_of(member(message, "content"))) out.text = std::string(*content);

  // The text is cleared and the warning logged only when all three hold: blank text, non-blank
  // reasoning and a finish reason of "length". Otherwise blank text is kept as it came. The
  // "reasoning" key is tried only when "reasoning_content" holds no string.
  if (is_blank(out.text)) {
    const json::string* reasoning = string_of(member(message, "reasoning_content"));
    if (reasoning == nullptr) reasoning = string_of(member(message, "reasoning"));
    if (reasoning != nullptr && !is_blank(*reasoning) && finish != nullptr && *finish == "length") {
      out.text.clear();
      log::warn(kTargetOpenAi, "reasoning consumed max_tokens before any answer; raise max_output or lower thinking",
                {{"model", model.model}});
    }
  }

  out.tool_calls = collect_tool_calls(member(message, "tool_calls"));
  const json::string* refusal = string_of(member(message, "refusal"));
  // The order matters: a refusal wins over tool calls, and both win over the finish reason, so a
  // finish of "stop" with a tool call still gives ToolUse. Tool calls stay in the result even
  // beside a refusal.
  if (refusal != nullptr && !refusal->empty()) {
    out.stop = StopReason::Refusal;
    out.refusal = std::string(*refusal);
  } else if (!out.tool_calls.empty()) {
    out.stop = StopReason::ToolUse;
  } else if (finish != nullptr) {
    out.stop = openai_stop_reason(std::string(*finish));
  } else {
    out.stop = StopReason::Other;
  }
  const json::value* usage = member(&answer, "usage");
  out.input_tokens = token_count(member(usage, "prompt_tokens"));
  out.output_tokens = token_count(member(usage, "completion_tokens"));
  out.cached_tokens = token_count(member(member(usage, "prompt_tokens_details"), "cached_tokens"));
  out.reasoning_tokens = token_count(member(member(usage, "completion_tokens_details"), "reasoning_tokens"));
  if (const json::value* logprobs = member(choice, "logprobs"); logprobs != nullptr && !logprobs->is_null()) {
    out.logprobs = *logprobs;
  }
  return out;
}

// The counts are read before the output because a refusal part returns early with a new Completion
// that needs them too.
Completion decode_responses_answer(const json::value& answer) {
  const json::value* usage = member(&answer, "usage");
  const uint32_t input_tokens = token_count(member(usage, "input_tokens"));
  const uint32_t output_tokens = token_count(member(usage, "output_tokens"));
  const uint32_t cached_tokens = token_count(member(member(usage, "input_tokens_details"), "cached_tokens"));
  const uint32_t cache_write_tokens =
      token_count(member(member(usage, "input_tokens_details"), "cache_write_tokens"));
  const uint32_t reasoning_tokens = token_count(member(member(usage, "output_tokens_details"), "reasoning_tokens"));

  Completion out;
  out.input_tokens = input_tokens;
  out.output_tokens = output_tokens;
  out.cached_tokens = cached_tokens;
  out.cache_write_tokens = cache_write_tokens;
  out.reasoning_tokens = reasoning_tokens;
  const json::value* output = member(&answer, "output");
  if (output != nullptr && output->is_array()) {
    for (const json::value& item : output->as_array()) {
      const json::string* type = string_of(member(&item, "type"));
      if (type == nullptr) continue;
      if (*type == "function_call") {
        ToolCall call;
        // call_id comes first because it is the id a later function_call_output must repeat; the
        // item's own id is a fallback.
        if (const json::string* id = string_of(member(&item, "call_id"))) {
          call.id = std::string(*id);
        } else if (const json::string* id2 = string_of(member(&item, "id"))) {
          call.id = std::string(*id2);
        }
        if (const json::string* name = string_of(member(&item, "name"))) call.name = std::string(*name);
        const json::value* args = member(&item, "arguments");
        // Arguments are kept as text: absent ones become "null", a string is taken as it is, and
        // any other value is written back as compact JSON.
        if (args == nullptr) {
          call.arguments = "null";
        } else if (args->is_string()) {
          call.arguments = std::string(args->as_string());
        } else {
          call.arguments = write_json(*args, JsonStyle::Compact);
        }
        out.tool_calls.push_back(std::move(call));
      } else if (*type == "message") {
        const json::value* content = member(&item, "content");
        if (content == nullptr || !content->is_array()) continue;
        for (const json::value& part : content->as_array()) {
          const json::string* part_type = string_of(member(&part, "type"));
          if (part_type == nullptr) continue;
          if (*part_type == "output_text") {
            const json::string* text = string_of(member(&part, "text"));
            // Parts are joined across all message items with no separator, so "Hel" and "lo" give
            // "Hello".
            if (text != nullptr) out.text.append(text->data(), text->size());
          } else if (*part_type == "refusal") {
            // Starting afresh drops the text and tool calls gathered so far and ignores later
            // items. The refusal text stays unset when the part has none.
            Completion refused;
            refused.input_tokens = input_tokens;
            refused.output_tokens = output_tokens;
            refused.cached_tokens = cached_tokens;
            refused.cache_write_tokens = cache_write_tokens;
            refused.reasoning_tokens = reasoning_tokens;
            refused.stop = StopReason::Refusal;
            if (const json::string* said = string_of(member(&part, "refusal")); said != nullptr && !said->empty()) {
              refused.refusal = std::string(*said);
            }
            return refused;
          }
        }
      }
    }
  }

  const json::string* status = string_of(member(&answer, "status"));
  const json::string* reason = string_of(member(member(&answer, "incomplete_details"), "reason"));
  // Tool calls outrank the status. An incomplete answer with a reason other than the token limit,
  // or one without a status, ends as Other.
  if (!out.tool_calls.empty()) {
    out.stop = StopReason::ToolUse;
  } else if (status != nullptr && *status == "incomplete" && reason != nullptr && *reason == "max_output_tokens") {
    out.stop = StopReason::MaxTokens;
  } else if (status != nullptr && *status == "completed") {
    out.stop = StopReason::EndTurn;
  } else {
    out.stop = StopReason::Other;
  }
  return out;
}

// Only the first entry of "data" is read, which suits a request for one text.
ProviderResult<std::vector<float>> decode_embedding(const json::value& answer) {
  const json::value* data = member(&answer, "data");
  const json::value* embedding = nullptr;
  if (data != nullptr && data->is_array() && !data->as_array().empty()) {
    embedding = member(&data->as_array()[0], "embedding");
  }
  if (embedding == nullptr || !embedding->is_array()) return malformed("no embedding");
  std::vector<float> out;
  out.reserve(embedding->as_array().size());
  for (const json::value& el : embedding->as_array()) {
    // The integer branches are needed because a component written as 0 or 1 parses as an integer;
    // without them it would drop out and shift the rest. Elements that are not numbers are
    // skipped, so [1, "x", 2.5] gives two floats.
    if (el.is_double()) {
      out.push_back(static_cast<float>(el.get_double()));
    } else if (el.is_int64()) {
      out.push_back(static_cast<float>(static_cast<double>(el.get_int64())));
    } else if (el.is_uint64()) {
      out.push_back(static_cast<float>(static_cast<double>(el.get_uint64())));
    }
  }
  // Reached by an empty array and by one that holds no numbers.
  if (out.empty()) return malformed("empty embedding");
  return out;
}

}  // namespace zelph
