#include "providers/provider_types.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace zelph {
namespace {

using Kind = ProviderError::Kind;

TEST(ClassifyHttpFailure, KindsAndTexts) {
  struct Case {
    uint16_t status;
    Kind kind;
    std::string prefix;
  };
  const Case cases[] = {
      {429, Kind::Retryable, "429 Too Many Requests: "}, {408, Kind::Retryable, "408 Request Timeout: "},
      {503, Kind::Retryable, "503 Service Unavailable: "}, {599, Kind::Retryable, "599 <unknown status code>: "},
      {400, Kind::Invalid, "400 Bad Request: "},          {422, Kind::Invalid, "422 Unprocessable Content: "},
      {404, Kind::Rejected, "404 Not Found: "},           {600, Kind::Rejected, "600 <unknown status code>: "},
  };
  for (const auto& c : cases) {
    ProviderError e = classify_http_failure(c.status, "");
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(e.text(), c.prefix) << c.status;
  }
  std::string long_body(1000, 'x');
  ProviderError cut = classify_http_failure(503, long_body);
  EXPECT_EQ(cut.text(), "503 Service Unavailable: " + std::string(400, 'x') + "...");
  EXPECT_EQ(classify_http_failure(503, std::string(400, 'y')).text(),
            "503 Service Unavailable: " + std::string(400, 'y'));
}

TEST(ClassifyHttpFailure, TheRefusalRecord) {
  struct Case {
    std::string body;
    std::optional<std::string_view> retry_after;
    UpstreamRefusal want;
  };
  const Case cases[] = {
      {R"({"error":{"message":"bad temperature","type":"invalid_request_error"}})", "3",
       {429, 3, "bad temperature", "invalid_request_error"}},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", " 12 ",
       {429, 12, "busy", "overloaded_error"}},
      {R"({"error":{"message":"m","code":"rate_limit_exceeded","type":"requests"}})", std::nullopt,
       {429, std::nullopt, "m", "rate_limit_exceeded"}},
      {R"({"error":"plain text error"})", std::nullopt, {429, std::nullopt, "plain text error"}},
      // Not whole seconds (a date, a fraction, too many digits): no wait.
      {"upstream <b>down</b>", "Wed, 21 Oct 2015 07:28:00 GMT", {429, std::nullopt, "upstream <b>down</b>"}},
      {R"({"error":{"code":5}})", "1.5", {429, std::nullopt, R"({"error":{"code":5}})", "5"}},
      // A code that is no short plain word is not kept; the type stands in.
      {R"({"error":{"message":"m","code":"bad key sk-1","type":"auth"}})", std::nullopt, {429, std::nullopt, "m", "auth"}},
      {R"({"error":{"message":"m","code":")" + std::string(65, 'c') + R"("}})", std::nullopt,
       {429, std::nullopt, "m"}},
      {"", "99999999999", {429, std::nullopt, ""}},
  };
  for (const Case& c : cases) {
    ProviderError e = classify_http_failure(429, c.body, c.retry_after);
    ASSERT_TRUE(e.refusal().has_value()) << c.body;
    EXPECT_EQ(*e.refusal(), c.want) << c.body;
  }
  EXPECT_EQ(classify_http_failure(400, std::string(1000, 'x')).refusal()->message, std::string(400, 'x') + "...");
  EXPECT_EQ(ProviderError(Kind::Transport, "reset").refusal(), std::nullopt);
}

// Every run of eight or more characters of the key is masked wherever it
// stands, across a line break too, and so is the first part of it that a
// cut quote of the body left at the end of the text.
TEST(MaskSecret, EveryLongRunOfTheKeyAndTheStartOfOneTheCutLeft) {
  const std::string key = "sk-echo-SECRET-0123456789fXYZ";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"bad key " + key + ", again " + key, "bad key [redacted], again [redacted]"},
      {"no key here", "no key here"},
      // A hint of the key and then a run of it from its start.
      {"Incorrect API key provided: sk-*****fXYZ / sk-echo-SECRET-01234 (check it)",
       "Incorrect API key provided: sk-*****fXYZ / [redacted] (check it)"},
      {"saw ECRET-01 there", "saw [redacted] there"},  // eight from the middle
      {"saw CRET-01 there", "saw CRET-01 there"},      // seven: too short to tell
      {"ends with 3456789", "ends with 3456789"},      // seven, not its start
      // Split by a line break, raw or as a JSON string writes it; the pieces
      // alone are too short.
      {"key sk-ec\nho-SECRET-0123456789fXYZ end", "key [redacted] end"},
      {"key sk-echo-SECRET-01234\r\n56789fXYZ end", "key [redacted] end"},
      {"key sk-e\nch\ro-SECRET-0 end", "key [redacted] end"},
      // An escaped backslash before an n is no line break, unless the text
      // is a JSON string quoted in another: then it is one.
      {R"(key sk-echo-SEC\\qRET)", R"(key [redacted]\\qRET)"},
      {R"(key sk-echo-SEC\\nRET)", R"(key [redacted])"},
      {R"({"message":"key sk-ec\nho-SECRET-012"})", R"({"message":"key [redacted]"})"},
      {"sk-echo-SECRET\nnext line", "[redacted]\nnext line"},
      {"line one\nline two", "line one\nline two"},
      // The start that a cut quote left.
      {"quoted: sk-echo...", "quoted: [redacted]..."},
      {"quoted: sk-echo", "quoted: [redacted]"},
      {"ends in sk-...", "ends in sk-..."},  // three characters: too short to tell
      {"Bearer " + key + " then sk-e", "Bearer [redacted] then [redacted]"},
      {"cut sk-echo-SE\nC...", "cut [redacted]..."},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_secret(c.text, key), c.want) << c.text;
  EXPECT_EQ(mask_secret("anything", ""), "anything");
  // A key quoted in another spelling: the escapes of a JSON string (once or
  // twice over), percent-encoding in either case, or both mixed with plain
  // characters; and the start of one that a cut went through, the escape it
  // cut in two included.
  const std::string slashed = "sk-echo/SECRET/0123456789fXYZ";
  const Case spelled[] = {
      {R"(key \u0073\u006b\u002d\u0065\u0063\u0068\u006f/SECRET/0 end)", "key [redacted] end"},
      {R"(key \u0073\u006B\u002D\u0065\u0063\u0068\u006F\u002F\u0053 end)", "key [redacted] end"},
      {R"(key sk-echo\/SECRET\/0123456789fXYZ end)", "key [redacted] end"},
      {R"(key sk-echo\\/SECRET\\\/01 end)", "key [redacted] end"},
      {R"(key \\u0073\\u006b-echo/SE end)", "key [redacted] end"},
      {"key %73%6B%2D%65%63%68%6F%2F%53%45 end", "key [redacted] end"},
      {"key %73%6b%2d%65%63%68%6f%2f%53%45 end", "key [redacted] end"},
      {"key sk%2Decho%2fSECRET end", "key [redacted] end"},
      {R"(key \u0025\u0037\u0033k-echo/S end)", "key [redacted] end"},  // percent inside JSON escapes
      {R"(cut \u0073\u006b\u002d\u0065\u00...)", "cut [redacted]..."},
      {"cut %73%6B%2D%65%6...", "cut [redacted]..."},
      // Escapes that spell no part of the key stay as written.
      {R"(path C:\users\u0041\/x %41%zz \ud800 100%)", R"(path C:\users\u0041\/x %41%zz \ud800 100%)"},
      {R"(\u00e9t\u00e9 \ud83d\ude00)", R"(\u00e9t\u00e9 \ud83d\ude00)"},
  };
  for (const Case& c : spelled) EXPECT_EQ(mask_secret(c.text, slashed), c.want) << c.text;
  // A key of other characters, spelled as JSON escapes of UTF-8.
  EXPECT_EQ(mask_secret(R"(key \u00e9t\u00e9-\ud83d\ude00-cl\u00e9 end)", "\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80-cl\xc3\xa9"),
            "key [redacted] end");
  // Through the failure of a body that spells the key as escapes.
  std::string escaped;
  for (char ch : slashed) escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch));
  const std::string spelled_body = R"({"error":{"message":"Incorrect API key provided: )" + escaped + R"("}})";
  ProviderError refused = classify_http_failure(401, spelled_body, std::nullopt).without_secret(slashed);
  EXPECT_EQ(refused.display(),
            R"(request rejected: 401 Unauthorized: {"error":{"message":"Incorrect API key provided: [redacted]"}})");
  EXPECT_EQ(refused.refusal()->message, "Incorrect API key provided: [redacted]");
  // A key shorter than a run is masked when whole.
  EXPECT_EQ(mask_secret("short k3y-x and k3y-", "k3y-x"), "short [redacted] and [redacted]");
  // Through the failure of a body whose quote is cut inside the key.
  const std::string body = std::string(390, 'x') + " " + key + " trailing";
  ProviderError e = classify_http_failure(401, body, std::nullopt).without_secret(key);
  EXPECT_EQ(e.display().find("sk-ec"), std::string::npos) << e.display();
  EXPECT_NE(e.display().find("[redacted]"), std::string::npos) << e.display();
}

// The key in another letter case, or spelled with the character references
// of an HTML page (an error page of a proxy), is masked as well, and the mask
// covers the reference as written.
TEST(MaskSecret, AnyLetterCaseAndHtmlCharacterReferences) {
  const std::string key = "sk-echo/SECRET/0123456789fXYZ";
  std::string decimal;
  std::string hex;
  for (char ch : key) {
    decimal += fmt::format("&#{};", static_cast<unsigned char>(ch));
    hex += fmt::format("&#x{:X};", static_cast<unsigned char>(ch));
  }
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"Bad key SK-ECHO/SECRET/0123456789FXYZ!", "Bad key [redacted]!"},
      {"bad key sk-echo/secret/0123456789fxyz", "bad key [redacted]"},
      {"Middle: cret/0123 ok", "Middle: [redacted] ok"},
      {"cut: SK-ECHO...", "cut: [redacted]..."},
      {R"(key \u0053\u004B-ECHO/SE end)", "key [redacted] end"},
      {"key %53%4B%2DECHO%2Fsecret end", "key [redacted] end"},
      // An HTML page writing "/" as a reference, as some escapers do.
      {"<p>key sk-echo&#47;SECRET&#47;0123456789fXYZ</p>", "<p>key [redacted]</p>"},
      {"<p>key sk-echo&#x2F;SECRET&#x2f;0123456789fXYZ</p>", "<p>key [redacted]</p>"},
      {"<p>key sk-echo&#X2f;SECRET&sol;0123456789fXYZ</p>", "<p>key [redacted]</p>"},
      {"<p>key " + decimal + "</p>", "<p>key [redacted]</p>"},
      {"<p>key " + hex + "</p>", "<p>key [redacted]</p>"},
      {"key SK-ECHO&#x2F;secret end", "key [redacted] end"},
      // Quoted in another page (its "&" escaped once more), or in a JSON string.
      {"key sk-echo&amp;#47;SECRET end", "key [redacted] end"},
      {R"({"message":"key sk-echo&#47;SECRET\/0123"})", R"({"message":"key [redacted]"})"},
      // A reference that a cut went through.
      {"cut sk-echo&#4...", "cut [redacted]..."},
      {"cut sk-echo&#x...", "cut [redacted]..."},
      // References that spell no part of the key stay as written.
      {"a &amp; b &#60;p&#62; &nosuch; &#0; &#x110000; &#xD800; & &#47",
       "a &amp; b &#60;p&#62; &nosuch; &#0; &#x110000; &#xD800; & &#47"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_secret(c.text, key), c.want) << c.text;
}

// A refusal of the credentials is shown in the gateway's own words, with the
// upstream's status and code; the display (the log's) keeps the upstream's
// text, masked. Other failures are shown as displayed.
TEST(ProviderErrorTexts, ARefusedKeyIsShownInTheGatewaysWords) {
  const std::string key = "sk-live-0123456789abcdef";
  const std::string body =
      R"({"error":{"message":"Incorrect API key provided: SK-LIVE-0123456789ABCDEF","code":"invalid_api_key"}})";
  ProviderError refused = classify_http_failure(401, body).without_secret(key);
  EXPECT_EQ(refused.shown(),
            "request rejected: 401 Unauthorized: the upstream refused the gateway's credentials (error code "
            "invalid_api_key); check the provider's key and what it may use");
  EXPECT_EQ(refused.display(), R"(request rejected: 401 Unauthorized: {"error":{"message":"Incorrect API key )"
                               R"(provided: [redacted]","code":"invalid_api_key"}})");
  EXPECT_EQ(classify_http_failure(403, "<html>Forbidden &#47; " + key + "</html>").shown(),
            "request rejected: 403 Forbidden: the upstream refused the gateway's credentials; check the provider's "
            "key and what it may use");
  const std::string anthropic = R"({"type":"error","error":{"type":"permission_error","message":"no"}})";
  EXPECT_NE(classify_http_failure(403, anthropic).shown().find("(error code permission_error)"), std::string::npos);
  for (uint16_t status : {400, 404, 429, 500}) {
    ProviderError other = classify_http_failure(status, body);
    EXPECT_EQ(other.shown(), other.display()) << status;
  }
  EXPECT_EQ(ProviderError(Kind::Transport, "reset").shown(), "transport error: reset");
}

TEST(ProviderErrorTexts, DisplayAndDebug) {
  EXPECT_EQ(ProviderError(Kind::MissingKey, "OPENAI_API_KEY").display(), "missing API key: set OPENAI_API_KEY");
  EXPECT_EQ(ProviderError(Kind::Rejected, "provider for m1 has no embeddings endpoint").display(),
            "request rejected: provider for m1 has no embeddings endpoint");
  EXPECT_EQ(ProviderError(Kind::Malformed, "no choices").display(), "malformed provider response: no choices");
  EXPECT_EQ(ProviderError(Kind::Retryable, "a \"b\"\n").debug(), "Retryable(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(transport_error(HttpError{HttpError::Kind::Timeout, "operation timed out"}),
            ProviderError(Kind::Retryable, "timeout: operation timed out"));
  EXPECT_EQ(transport_error(HttpError{HttpError::Kind::Connect, "refused"}).kind(), Kind::Transport);
  EXPECT_FALSE(transport_error(HttpError{HttpError::Kind::Connect, "refused"}).local_shortage());
  // No socket for want of descriptors: the process's failure, marked so that
  // no model is blamed.
  const ProviderError short_here =
      transport_error(HttpError{HttpError::Kind::LocalShortage, "connection to 127.0.0.1:1 failed: Too many open files"});
  EXPECT_EQ(short_here.kind(), Kind::Transport);
  EXPECT_TRUE(short_here.local_shortage());
  // An answer past a size limit is the upstream's fault, not the transport's.
  const ProviderError too_large =
      transport_error(HttpError{HttpError::Kind::TooLarge, "response body larger than 67108864 bytes"});
  EXPECT_EQ(too_large, ProviderError(Kind::Malformed, "response body larger than 67108864 bytes"));
  EXPECT_EQ(too_large.display(), "malformed provider response: response body larger than 67108864 bytes");
}

TEST(OpenAiStopReason, ExactNames) {
  EXPECT_EQ(openai_stop_reason(std::string("stop")), StopReason::EndTurn);
  EXPECT_EQ(openai_stop_reason(std::string("length")), StopReason::MaxTokens);
  EXPECT_EQ(openai_stop_reason(std::string("content_filter")), StopReason::Refusal);
  EXPECT_EQ(openai_stop_reason(std::string("tool_calls")), StopReason::ToolUse);
  EXPECT_EQ(openai_stop_reason(std::string("function_call")), StopReason::ToolUse);
  EXPECT_EQ(openai_stop_reason(std::string("Stop")), StopReason::Other);
  EXPECT_EQ(openai_stop_reason(std::string("end_turn")), StopReason::Other);
  EXPECT_EQ(openai_stop_reason(std::nullopt), StopReason::Other);
  EXPECT_EQ(stop_reason_debug(StopReason::Other), "Other");
}

TEST(CollectToolCalls, SkipsNamelessAndFillsDefaults) {
  auto v = boost::json::parse(R"([
    {"id": "a", "function": {"name": "one", "arguments": {"x": [1, 2]}}},
    {"id": "b", "function": {"arguments": "{}"}},
    {"id": "", "function": {"name": "three", "arguments": null}},
    {"function": {"name": "four"}},
    {"function": {"name": "five", "arguments": "{\"q\": 1}"}},
    7
  ])");
  auto calls = collect_tool_calls(&v);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (ToolCall{"a", "one", "{\"x\":[1,2]}"}));
  EXPECT_EQ(calls[1], (ToolCall{"", "three", "{}"}));
  EXPECT_EQ(calls[2].name, "four");
  EXPECT_EQ(calls[2].arguments, "{}");
  EXPECT_EQ(calls[2].id.size(), 37u);
  EXPECT_EQ(calls[2].id.rfind("call_", 0), 0u);
  EXPECT_NE(calls[2].id, calls[3].id);
  EXPECT_EQ(calls[3].arguments, "{\"q\": 1}");
  EXPECT_TRUE(collect_tool_calls(nullptr).empty());
  boost::json::value obj = boost::json::object{};
  EXPECT_TRUE(collect_tool_calls(&obj).empty());
}

}  // namespace
}  // namespace zelph
