#include "router/cache_key.hpp"

#include <string>
#include <string_view>

#include "api/intent.hpp"
#include "util/hash.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace {

// Writes a self-delimiting encoding: each text is its length (8 bytes,
// little-endian) then its bytes; each optional a presence byte; each list
// its length first. Distinct field values therefore always give distinct
// texts, and the scope text is a prefix of the key text.
class KeyWriter {
 public:
  void count(uint64_t n) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  void text(std::string_view s) {
    count(s.size());
    out_.append(s);
  }
  void opt_text(const std::optional<std::string>& s) {
    present(s.has_value());
    if (s) text(*s);
  }
  void present(bool yes) { out_.push_back(yes ? '\x01' : '\x00'); }
  void json(const boost::json::value& v) { text(write_json(v)); }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

}  // namespace

CacheKey build_cache_key(const RouteRequest& req, CacheScope scope) {
  KeyWriter w;
  w.opt_text(req.prompt);
  w.opt_text(req.cache_key);
  w.count(req.tags.size());
  for (const std::string& tag : req.tags) w.text(tag);
  w.count(req.tools.size());
  for (const ToolSpec& tool : req.tools) {
    w.text(tool.name);
    w.json(tool.parameters);
  }
  // The tool choice decides whether the answer may be a tool call at all.
  w.opt_text(req.tool_choice);
  w.present(req.tier.has_value());
  if (req.tier) w.text(tier_name(*req.tier));
  w.present(req.intent.has_value());
  if (req.intent) w.text(intent_text(*req.intent));
  w.opt_text(req.model);
  w.opt_text(req.effort);
  w.present(req.response_format.has_value());
  if (req.response_format) w.json(*req.response_format);
  if (scope == CacheScope::ExactContext) {
    w.present(true);
    w.count(req.context.size());
    for (const Chunk& chunk : req.context) w.text(chunk.text);
  } else {
    w.present(false);
  }
  CacheKey key;
  key.scope_len = w.out().size();

  w.count(req.messages.size());
  for (const ChatMessage& m : req.messages) {
    w.text(m.role);
    w.text(m.content);
    w.count(m.tool_calls.size());
    for (const ToolCall& call : m.tool_calls) {
      w.text(call.name);
      w.text(call.arguments);
    }
  }
  key.text = std::move(w.out());
  key.scope = stable_hash_str(key.scope_text());
  key.key = stable_hash_str(key.text);
  return key;
}

}  // namespace zelph
