/*
 * Checks the helpers that decide what a recorded tool call may teach. A request is reduced to a
 * scope text and a 64-bit scope number, a call's arguments are either accepted or refused with a
 * reason, and a tool's result text is judged as error or not. The three tests share no state. The
 * two verdict tests run tables of cases, where neighbouring rows differ by one detail to mark
 * where a verdict flips.
 */
#include "learn/trace_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/routing.hpp"
#include "util/hash.hpp"

namespace zelph {
namespace {

ToolSpec tool(std::string name) { return ToolSpec{std::move(name), "", nullptr}; }

TEST(RequestScope, BytesAndPinnedHashes) {
  RouteRequest r;
  r.prompt = "support";
  r.tags = {"a", "b"};
  r.tools = {tool("search"), tool("lookup")};
  r.user = "someone";  // not part of the scope
  r.messages.push_back(ChatMessage::user("anything"));
  // The fields are prompt, cache key, tags and sorted tool names, joined by \x01; the cache key is
  // unset here, so two separators meet. The literal is split before "a,b" because a hex escape
  // takes every hex digit after it and would swallow the "a".
  EXPECT_EQ(request_scope_text(r), std::string("support\x01\x01" "a,b\x01lookup,search"));
  // Pinned: the scope is stored in traces and snapshots.
  EXPECT_EQ(request_scope(r), 12929672057053959886ull);
  EXPECT_EQ(request_scope(RouteRequest{}), 2870437325052620585ull);

  // Tool order does not matter, tag order does; duplicates stay; bytes sort
  // "Z" before "a".
  RouteRequest swapped = r;
  swapped.tools = {tool("lookup"), tool("search")};
  EXPECT_EQ(request_scope(swapped), request_scope(r));
  RouteRequest tags = r;
  tags.tags = {"b", "a"};
  EXPECT_NE(request_scope(tags), request_scope(r));
  RouteRequest dup;
  dup.cache_key = "k";
  dup.tools = {tool("a"), tool("Z"), tool("a")};
  EXPECT_EQ(request_scope_text(dup), std::string("\x01k\x01\x01Z,a,a"));
}

TEST(CheckLearnableArguments, TheSixReasons) {
  const std::vector<std::string> deny = default_deny_arg_names();
  const std::string eighty(80, 'x');
  // Eighty two-byte characters make 160 bytes, so a limit counted in bytes would refuse this
  // value.
  const std::string eighty_e = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    std::string args;
    std::optional<std::string> why;
  };
  // A name that merely contains "sql", such as "mysql" or "sql_text", passes, while "SQL_Query" is
  // refused whatever its case, and the reason quotes the name as it was written.
  const std::vector<Case> cases = {
      {"{\"a\":", "arguments are not JSON"},
      {"[1]", "arguments are not an object"},
      {"{\"sql\":\"x\"}", "argument 'sql' is free-text code"},
      {"{\"SQL_Query\":\"x\"}", "argument 'SQL_Query' is free-text code"},
      {"{\"raw_sql\":\"x\"}", "argument 'raw_sql' is free-text code"},
      {"{\"mysql\":\"x\",\"sql_text\":\"y\"}", std::nullopt},
      {"{\"ids\":[]}", "argument 'ids' is nested; only flat parameters are learned"},
      {"{\"f\":{}}", "argument 'f' is nested; only flat parameters are learned"},
      {"{\"a\":null,\"b\":true,\"c\":1.5}", std::nullopt},
      {"{\"s\":\"" + eighty + "\"}", std::nullopt},
      {"{\"s\":\"" + eighty + "x\"}", "argument 's' longer than 80 chars"},
      {"{\"s\":\"" + eighty_e + "\"}", std::nullopt},  // characters, not bytes
      {"{\"d\":\"2024-01-01; drop\"}", "argument 'd' looks like code"},
      {"{\"d\":\"a\\nb\"}", "argument 'd' looks like code"},
      {"{\"d\":\"a--b\"}", "argument 'd' looks like code"},
      {"{\"d\":\"a/*b\"}", "argument 'd' looks like code"},
      {"{\"id\":\"INV-7\"}", std::nullopt},
      {"{}", std::nullopt},
      // The first failing member decides.
      {"{\"x\":[1],\"code\":\"y\"}", "argument 'x' is nested; only flat parameters are learned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(check_learnable_arguments(c.args, deny, 80), c.why);
  }
}

TEST(ToolResultIsError, TextAndJsonVerdicts) {
  struct Case {
    std::string result;
    bool error;
  };
  // Plain text is judged by how it starts, after leading blanks: "FAILED to connect" is an error,
  // "failure: disk" is not. In a JSON object, "error" counts unless null or false, so 0 and "" are
  // errors; "ok" and "success" need a real boolean false, and the number 500 as "status" is no
  // error. An array holding an error object passes.
  const std::vector<Case> cases = {
      {" \t\n", true},
      {"", true},
      {"Error: timeout", true},
      {"FAILED to connect", true},
      {"Exception in thread", true},
      {"  Traceback (most recent call last)", true},
      {"fail", false},
      {"failure: disk", false},
      {"ok", false},
      {R"({"error":null})", false},
      {R"({"error":false})", false},
      {R"({"ok":true})", false},
      {R"({"status":500})", false},
      {R"({"error":""})", true},
      {R"({"error":0})", true},
      {R"({"errors":[]})", true},
      {R"({"ok":false})", true},
      {R"({"success":false})", true},
      {R"({"status":"FAILED"})", true},
      {R"({"status":"Failure"})", true},
      {R"({"success":"false"})", false},
      {R"([{"error":"x"}])", false},
      {R"("error")", false},
      {"42", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(tool_result_is_error(c.result), c.error);
  }
}

}  // namespace
}  // namespace zelph
