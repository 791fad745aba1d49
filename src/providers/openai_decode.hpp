// Decoding of complete OpenAI-style answers: Chat Completions, Responses and
// Embeddings, read leniently (a missing key or a value of another kind counts
// as absent). Pure functions apart from the one warning of the Chat
// Completions decoder; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/providers.hpp"
#include "providers/provider_types.hpp"

namespace zelph {


// A token count: the value when it is a non-negative integer, kept to its
// low 32 bits; 0 for anything else, absent included.
uint32_t token_count(const boost::json::value* v);

// `key` of `v` when `v` is an object holding it; null otherwise.
const boost::json::value* member(const boost::json::value* v, std::string_view key);
// The text of `v` when it is a string.
const boost::json::string* string_of(const boost::json::value* v);

// A Chat Completions answer: Malformed "no choices" without a non-empty
// "choices" array. Logs one warning (with `model.model`) when reasoning used
// the whole output budget before any answer text. The choice's non-null
// "logprobs", the message's non-empty "refusal" text and the usage's cached
// and reasoning token counts are kept as given.
ProviderResult<Completion> decode_chat_completion(const boost::json::value& answer, const ModelConfig& model);

// A Responses answer; never fails. Keeps the usage's cached and reasoning
// token counts and the text of a refusal part.
Completion decode_responses_answer(const boost::json::value& answer);

// An embeddings answer: the numbers of data[0].embedding as 32-bit floats;
// Malformed "no embedding" or "empty embedding".
ProviderResult<std::vector<float>> decode_embedding(const boost::json::value& answer);

// True when the text holds nothing but Unicode White_Space.
bool is_blank(std::string_view text);

}  // namespace zelph
