// The cache identity of a request: which fields make two requests share a
// cached answer (the key) or a semantic neighbourhood (the scope). Pure;
// callable from any thread.
#pragma once

#include "api/route_request.hpp"
#include "config/cache_decisions.hpp"
#include "router/response_cache.hpp"

namespace zelph {

// Whether the request's user is part of its scope: Own for a request whose
// answer may come from the executor, which is told the user and may answer
// each user with that user's own data.
enum class CacheUser { Shared, Own };

// The key and scope of `request`. The scope covers the prompt name, the
// cache key, the tags, the tools (name, description, parameters schema and
// strict), the tool choice, the tier and intent overrides, the forced model,
// the effort, the response format, the sampling settings, the texts of the
// system messages (developer messages included), with `user` Own the
// request's user (or its absence), and, with `scope` ExactContext, the
// context chunk texts; the key adds every message (role, content, tool-call
// names and arguments; not tool-call ids). Each field is length-prefixed
// before it is hashed, so two different requests differ in their hashed
// bytes, whatever bytes their fields contain; both digests are keyed with
// this process's random keys.
CacheKey build_cache_key(const RouteRequest& request, CacheScope scope, CacheUser user = CacheUser::Shared);

// The same under the given keys instead of the process's: the same request
// and keys always give the same digests.
CacheKey build_cache_key_with_keys(const RouteRequest& request, CacheScope scope, uint64_t k0, uint64_t k1,
                                   CacheUser user = CacheUser::Shared);

}  // namespace zelph
