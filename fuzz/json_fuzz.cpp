// Request bodies and the JSON reader and writer under them.
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "api/chat_request.hpp"
#include "api/json_body.hpp"
#include "api/responses_request.hpp"
#include "fuzz/fuzz_support.hpp"
#include "server/chat_conversion.hpp"
#include "server/responses_conversion.hpp"
#include "util/json_reader.hpp"
#include "util/json_write.hpp"

namespace zelph::fuzz {
namespace {

// Gives a value only if both read_value and finish succeed, so a good first value is not enough
// when finish rejects the text.
std::optional<boost::json::value> read_whole(std::string_view text) {
  JsonReader r(text);
  auto v = r.read_value();
  if (!v.ok()) return std::nullopt;
  if (!r.finish().ok()) return std::nullopt;
  return std::move(*v);
}

// Fixed for every extractor call, so the input varies the body and not the content type.
const std::optional<std::string> kJsonType = std::string("application/json");

// A few headers the conversions read, so their parsers run too.
HeaderFields headers_from(std::string_view text) {
  // All the headers get the same value, the first 16 bytes of the input at most: a 40-byte input
  // gives 16 bytes, a 5-byte input all 5.
  HeaderFields h;
  const std::string value(text.substr(0, std::min<size_t>(text.size(), 16)));
  for (const char* name : {"x-zelph-intent", "x-zelph-tier", "x-zelph-max-cost-usd", "x-zelph-max-latency-ms",
                           "x-zelph-tags", "x-zelph-cache", "x-zelph-effort"})
    h.emplace_back(name, value);
  return h;
}

}  // namespace

// text -> value -> text -> value: the same value, and the writer's text is
// stable (writing the second value gives the first text again).
void fuzz_json(const uint8_t* data, size_t size) {
  const auto text = as_text(data, size);
  const auto first = read_whole(text);
  // Text the reader refuses is no failure; the properties hold only for accepted input.
  if (!first) return;
  const std::string written = write_json(*first);
  const auto second = read_whole(written);
  ZELPHGW_FUZZ_CHECK(second.has_value());
  ZELPHGW_FUZZ_CHECK(*first == *second);
  // Boost.JSON compares objects without regard to key order, so comparing the texts also catches
  // members that changed places.
  ZELPHGW_FUZZ_CHECK(write_json(*second) == written);
  const std::string pretty = write_json(*first, JsonStyle::Pretty);
  const auto third = read_whole(pretty);
  // Only the value is compared here, since the layout differs from the compact text.
  ZELPHGW_FUZZ_CHECK(third.has_value() && *third == *first);
}

// The results are discarded because a refusal is a valid outcome; what counts is that extraction
// and conversion return on any bytes.
void fuzz_chat_body(const uint8_t* data, size_t size) {
  const auto text = as_text(data, size);
  const CollectedBody body{std::string(text)};
  const HeaderFields headers = headers_from(text);
  auto full = extract_chat_body(kJsonType, body);
  if (auto* b = std::get_if<ChatBody>(&full)) (void)chat_to_route_request(std::move(*b), headers);
  auto request = extract_chat_request(kJsonType, body);
  // The request is converted directly first, from an lvalue, and only then moved into a ChatBody
  // for the second route; the other order would convert a moved-from request.
  if (auto* r = std::get_if<ChatRequest>(&request)) {
    (void)chat_to_route_request(*r, headers);
    (void)chat_to_route_request(chat_body_from_request(std::move(*r)), headers);
  }
}

void fuzz_responses_body(const uint8_t* data, size_t size) {
  const auto text = as_text(data, size);
  const CollectedBody body{std::string(text)};
  auto request = extract_responses_request(kJsonType, body);
  // The chat conversion comes first because the route conversion consumes the request.
  if (auto* r = std::get_if<ResponsesRequest>(&request)) {
    (void)responses_to_chat_request(*r);
    (void)responses_to_route_request(std::move(*r), headers_from(text));
  }
}

}  // namespace zelph::fuzz
