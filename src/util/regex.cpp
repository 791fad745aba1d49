#include "util/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelph {

namespace {

// The rewrite of re2_syntax; when `origin` is given, it receives for every
// byte of the result the offset of the byte of `p` it stands for (an
// inserted "P" stands for the "<" after it), plus p.size() at the end.
std::string rewrite(std::string_view p, std::vector<size_t>* origin) {
  std::string out;
  out.reserve(p.size() + 4);
  auto emit = [&](char c, size_t from) {
    out += c;
    if (origin) origin->push_back(from);
  };
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      emit(c, i);
      ++i;
      emit(p[i], i);
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      emit(c, i);
      continue;
    }
    if (c == '[') {
      in_class = true;
      emit(c, i);
      // A ']' right after '[' or '[^' is a literal member of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') {
        ++i;
        emit(p[i], i);
      }
      if (i + 1 < p.size() && p[i + 1] == ']') {
        ++i;
        emit(p[i], i);
      }
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      emit('(', i);
      emit('?', i + 1);
      emit('P', i + 2);
      emit('<', i + 2);
      i += 2;
      continue;
    }
    emit(c, i);
  }
  if (origin) origin->push_back(p.size());
  return out;
}

}  // namespace

std::string re2_syntax(std::string_view p) { return rewrite(p, nullptr); }

namespace {

Result<std::shared_ptr<const re2::RE2>> compile_with(std::string_view pattern, std::string_view prefix,
                                                     std::string_view suffix, int64_t max_mem) {
  std::vector<size_t> origin;
  const std::string body = rewrite(pattern, &origin);
  std::string full;
  full.reserve(prefix.size() + body.size() + suffix.size());
  full.append(prefix).append(body).append(suffix);

  RE2::Options options;
  // Compile failures are reported through the returned error, not stderr.
  options.set_log_errors(false);
  if (max_mem > 0) options.set_max_mem(max_mem);
  auto re = std::make_shared<const RE2>(full, options);
  if (re->ok()) return re;

  // The engine quotes a fragment of the text it was given, which is the
  // rewritten one inside the caller's wrapping; quote the user's own text.
  std::string message = re->error();
  const std::string& arg = re->error_arg();
  size_t at = arg.empty() ? std::string::npos : full.find(arg);
  if (at == std::string::npos || message.size() < arg.size() ||
      message.compare(message.size() - arg.size(), arg.size(), arg) != 0) {
    return Error(std::move(message));
  }
  auto body_offset = [&](size_t full_offset) {
    size_t k = full_offset < prefix.size() ? 0 : full_offset - prefix.size();
    return origin[std::min(k, body.size())];
  };
  size_t begin = body_offset(at);
  size_t end = body_offset(at + arg.size());
  message.resize(message.size() - arg.size());
  message.append(pattern.substr(begin, end - begin));
  return Error(std::move(message));
}

}  // namespace

Result<std::shared_ptr<const re2::RE2>> compile_pattern(std::string_view pattern, std::string_view prefix,
                                                        std::string_view suffix) {
  return compile_with(pattern, prefix, suffix, 0);
}

Result<std::shared_ptr<const re2::RE2>> compile_client_pattern(std::string_view pattern, std::string_view prefix,
                                                               std::string_view suffix) {
  // Clients send the same tool definitions with every request, so each
  // thread keeps the patterns it compiled last. The key holds the three
  // parts with their lengths, so no two distinct triples share a key. The
  // cache is small (each entry may hold up to kClientPatternMaxMem) and is
  // emptied whole when full: no lock, no per-entry bookkeeping.
  constexpr size_t kCacheEntries = 16;
  constexpr size_t kCacheMaxKey = 4096;
  thread_local std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache;
  std::string key;
  const size_t key_size = pattern.size() + prefix.size() + suffix.size();
  if (key_size <= kCacheMaxKey) {
    key.reserve(key_size + 24);
    for (std::string_view part : {prefix, suffix, pattern}) {
      key += std::to_string(part.size());
      key += ':';
      key += part;
    }
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto re = compile_with(pattern, prefix, suffix, kClientPatternMaxMem);
  if (!re.ok()) return re;
  const int size = (*re)->ProgramSize();
  if (size > kClientPatternMaxProgram) {
    return Error("pattern too large: program size " + std::to_string(size) + " above " +
                 std::to_string(kClientPatternMaxProgram));
  }
  if (!key.empty()) {
    if (cache.size() >= kCacheEntries) cache.clear();
    cache.emplace(std::move(key), *re);
  }
  return re;
}

}  // namespace zelph
