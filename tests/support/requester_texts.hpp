// A requester's texts by kind, as a request carries them, checked by the
// check the learned road runs; for the tests of the check, the run index and
// the learner's runs.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_request.hpp"
#include "learn/run_check.hpp"
#include "learn/run_index.hpp"

namespace zelph {

inline void PrintTo(const ContextRun& run, std::ostream* os) {
  *os << text_kind_name(run.kind) << ":\"" << run.text << "\" (" << run.bytes << " bytes)";
}

namespace test {

class Requester {
 public:
  void add(TextKind kind, std::string_view text) {
    const std::string t(text);
    switch (kind) {
      case TextKind::Question: question_ = t; break;
      case TextKind::System: messages_.push_back(ChatMessage{"system", t, {}, std::nullopt}); break;
      case TextKind::User: r_.user = t; break;
      case TextKind::History: messages_.push_back(ChatMessage{"assistant", t, {}, std::nullopt}); break;
      case TextKind::Passages: r_.context.push_back(Chunk{t, std::nullopt, std::nullopt}); break;
      case TextKind::Tools: r_.tools.push_back(ToolSpec{"t", t, boost::json::value()}); break;
    }
  }
  void set_question(std::string_view q) { question_ = std::string(q); }
  RouteRequest request() const {
    RouteRequest r = r_;
    r.messages = messages_;
    r.messages.push_back(ChatMessage::user(question_));
    return r;
  }
  bool writes(const ContextRun& run) const { return writes_all({run}); }
  bool writes_all(const ContextRuns& runs) const { return request_writes(request(), runs); }

 private:
  RouteRequest r_;
  std::vector<ChatMessage> messages_;
  std::string question_ = "?";
};

}  // namespace test
}  // namespace zelph
