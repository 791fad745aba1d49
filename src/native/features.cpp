/*
 * Turns text into a sorted set of hashed feature ids for the native models. The text is split into
 * lower-cased words, then each word and each neighbouring pair is hashed under its own prefix. A
 * change to the splitting, the prefixes or the hashed bytes changes the ids, and models trained
 * before it would no longer fit.
 */
#include "native/features.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/hash.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

bool features_is_word_char(UChar32 c) {
  if (c == '<' || c == '>' || c == '_') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Hashes the parts in sequence without joining them: "b:", "red" and "car" as a pair feed the
// bytes of "b:red car", then 0xFF.
uint32_t prefixed_id(std::string_view prefix, std::string_view a, std::string_view b = {}, bool pair = false) {
  SipHasher h = stable_hasher();
  h.write(prefix.data(), prefix.size());
  h.write(a.data(), a.size());
  if (pair) {
    h.write_u8(' ');
    h.write(b.data(), b.size());
  }
  h.write_u8(0xFF);
  return static_cast<uint32_t>(h.finish() & 0xFFFFu);
}

}  // namespace

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's macro indexes with int32_t, so text past INT32_MAX bytes is ignored.
  const int32_t len = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  int32_t start = -1;
  bool ascii = true;
  // Does nothing when no word is open, so a row of separators yields no empty words.
  auto flush = [&](int32_t end) {
    if (start >= 0 && end > start) {
      const std::string_view piece = text.substr(start, end - start);
      // Full lower-casing maps ASCII letters exactly as ASCII lower-casing
      // does, and the words of question shapes are mostly ASCII.
      out.push_back(ascii ? ascii_lower(piece) : unicode_lower(piece));
    }
    start = -1;
    ascii = true;
  };
  while (i < len) {
    const int32_t at = i;
    UChar32 c;
    // Moves i past the character and sets c negative on malformed bytes, hence the start kept in
    // `at`.
    U8_NEXT(p, i, len, c);
    if (c >= 0 && features_is_word_char(c)) {
      if (start < 0) start = at;
      if (c >= 0x80) ascii = false;
    } else {
      flush(at);
    }
  }
  flush(len);
  return out;
}

uint32_t native_feature_id(std::string_view feature_text) {
  return static_cast<uint32_t>(stable_hash_str(feature_text) & 0xFFFFu);
}

uint32_t unigram_feature_id(std::string_view token) { return prefixed_id("u:", token); }

std::vector<uint32_t> native_features(std::string_view text) {
  const std::vector<std::string> tokens = tokenize_words(text);
  std::vector<uint32_t> ids;
  ids.reserve(2 * tokens.size() + 1);
  ids.push_back(native_feature_id("__bias__"));
  for (size_t i = 0; i < tokens.size(); ++i) {
    ids.push_back(prefixed_id("u:", tokens[i]));
    if (i + 1 < tokens.size()) ids.push_back(prefixed_id("b:", tokens[i], tokens[i + 1], true));
  }
  // unique drops only adjacent repeats, so sorting comes first. "red red" yields at most three
  // ids: the bias, the word and the pair.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace zelph
