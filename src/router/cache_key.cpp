#include "router/cache_key.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "api/intent.hpp"
#include "util/hash.hpp"

namespace zelph {

namespace {

// Feeds a self-delimiting encoding straight into the keyed hasher: each text
// is its length (8 bytes, little-endian) then its bytes; each optional a
// presence byte; each list its length first; each JSON value a kind byte then
// its content in the same way. Distinct field values therefore always make
// distinct byte streams, and the scope's stream is a prefix of the key's.
class KeyWriter {
 public:
  KeyWriter() : h_(keyed_digest_hasher()) {}
  explicit KeyWriter(SipHasher h) : h_(h) {}

  void count(uint64_t n) { h_.write_u64(n); }
  void text(std::string_view s) {
    count(s.size());
    h_.write(s.data(), s.size());
  }
  void opt_text(const std::optional<std::string>& s) {
    present(s.has_value());
    if (s) text(*s);
  }
  void present(bool yes) { h_.write_u8(yes ? 1 : 0); }

  // A walk over the value instead of its serialised text: the same value
  // always gives the same bytes and no text is built.
  void json(const boost::json::value& v) {
    using boost::json::kind;
    h_.write_u8(static_cast<uint8_t>(v.kind()));
    switch (v.kind()) {
      case kind::null: break;
      case kind::bool_: present(v.get_bool()); break;
      case kind::int64: h_.write_u64(static_cast<uint64_t>(v.get_int64())); break;
      case kind::uint64: h_.write_u64(v.get_uint64()); break;
      case kind::double_: {
        const double d = v.get_double();
        uint64_t bits = 0;
        static_assert(sizeof bits == sizeof d);
        std::memcpy(&bits, &d, sizeof bits);
        h_.write_u64(bits);
        break;
      }
      case kind::string: text(v.get_string()); break;
      case kind::array:
        count(v.get_array().size());
        for (const boost::json::value& item : v.get_array()) json(item);
        break;
      case kind::object:
        count(v.get_object().size());
        for (const auto& member : v.get_object()) {
          text(member.key());
          json(member.value());
        }
        break;
    }
  }

  Digest128 digest() const { return h_.finish128(); }

 private:
  SipHasher h_;
};

CacheKey build_with(KeyWriter w, const RouteRequest& req, CacheScope scope, CacheUser user) {
  w.opt_text(req.prompt);
  w.opt_text(req.cache_key);
  w.count(req.tags.size());
  for (const std::string& tag : req.tags) w.text(tag);
  w.count(req.tools.size());
  for (const ToolSpec& tool : req.tools) {
    w.text(tool.name);
    // The model reads the description as it reads a system message: what it
    // names (an account holder, a record) shapes the answer.
    w.text(tool.description);
    w.json(tool.parameters);
    w.present(tool.strict.has_value());
    if (tool.strict) w.present(*tool.strict);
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
  // The client's sampling settings change the answer as much as the format.
  w.json(boost::json::value(sampling_to_json(req.sampling)));
  if (scope == CacheScope::ExactContext) {
    w.present(true);
    w.count(req.context.size());
    for (const Chunk& chunk : req.context) w.text(chunk.text);
  } else {
    w.present(false);
  }
  // The system and developer messages (both reach here as role "system") say
  // whom a conversation is about and with what data: a semantic hit, which
  // compares only the scope and the question, must never carry an answer
  // written under one of them to a request under another. The exact key holds
  // them anyway; here they also part the scopes.
  w.count(static_cast<uint64_t>(
      std::count_if(req.messages.begin(), req.messages.end(), [](const ChatMessage& m) { return m.role == "system"; })));
  for (const ChatMessage& m : req.messages) {
    if (m.role == "system") w.text(m.content);
  }
  // An answer the executor computed for one user is that user's alone.
  w.present(user == CacheUser::Own);
  if (user == CacheUser::Own) w.opt_text(req.user);
  CacheKey key;
  key.scope = w.digest();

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
  key.key = w.digest();
  return key;
}

}  // namespace

CacheKey build_cache_key(const RouteRequest& req, CacheScope scope, CacheUser user) {
  return build_with(KeyWriter(), req, scope, user);
}

CacheKey build_cache_key_with_keys(const RouteRequest& req, CacheScope scope, uint64_t k0, uint64_t k1,
                                   CacheUser user) {
  return build_with(KeyWriter(SipHasher(k0, k1, 2, 4, /*wide=*/true)), req, scope, user);
}

}  // namespace zelph
