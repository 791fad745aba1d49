/*
 * Finds the byte offsets at which words start in text of scripts written without spaces. An ICU
 * word iterator is made once for the process and cloned per thread; each call to
 * `dictionary_word_starts` points its thread's clone at the UTF-8 bytes and walks the boundaries.
 * When there is no iterator or ICU reports an error, a scan that splits at characters stands in.
 */
#include "learn/word_breaks.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace zelph {

namespace {

// One iterator made at first use; each thread clones it (an iterator holds
// its text and position).
const icu::BreakIterator* prototype() {
  static const std::unique_ptr<icu::BreakIterator> made = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    // The static is initialised once, so a failure is kept as null for the rest of the process and
    // not tried again.
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return made.get();
}

icu::BreakIterator* thread_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator> mine;
  if (!mine) {
    const icu::BreakIterator* p = prototype();
    if (p == nullptr) return nullptr;
    mine.reset(p->clone());
  }
  return mine.get();
}

// A combining mark stays with the character before it: for three Thai characters of 3 bytes each,
// the second a vowel mark, the starts are 0 and 6. A mark at offset 0 is still pushed, which keeps
// 0 first.
void every_character(std::string_view span, std::vector<size_t>& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(span.data());
  const auto n = static_cast<int32_t>(span.size());
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0 && at > 0) continue;
    out.push_back(static_cast<size_t>(at));
  }
}

}  // namespace

bool dictionary_script_char(UChar32 c) {
  // The common blocks first, without ICU: Thai, Lao, kana, CJK ideographs.
  if ((c >= 0x0E01 && c <= 0x0E3A) || (c >= 0x0E40 && c <= 0x0E4E) || (c >= 0x3041 && c <= 0x3096) ||
      (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x4E00 && c <= 0x9FFF)) {
    return true;
  }
  if (c < 0x0E00) return false;
  if (c == 0x3005 || c == 0x3006 || c == 0x3007 || c == 0x30FC || c == 0x309D || c == 0x309E || c == 0x30FD ||
      c == 0x30FE) {
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  if (U_FAILURE(status)) return false;
  switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

bool dictionary_breaks_loaded() { return prototype() != nullptr; }

std::vector<size_t> dictionary_word_starts(std::string_view span) {
  std::vector<size_t> out;
  if (span.empty()) return out;
  icu::BreakIterator* it = span.size() <= INT32_MAX ? thread_iterator() : nullptr;
  if (it == nullptr) {
    every_character(span, out);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText on_stack = UTEXT_INITIALIZER;
  // Over a UTF-8 UText the iterator reports its positions as byte offsets, so they need no mapping
  // back from UTF-16.
  UText* text = utext_openUTF8(&on_stack, span.data(), static_cast<int64_t>(span.size()), &status);
  if (U_FAILURE(status)) {
    every_character(span, out);
    return out;
  }
  it->setText(text, status);
  if (U_FAILURE(status)) {
    utext_close(text);
    every_character(span, out);
    return out;
  }
  // The last boundary is the end of the span and starts no word: boundaries 0, 3 and 6 in a 6-byte
  // span give 0 and 3.
  for (int32_t at = it->first(); at != icu::BreakIterator::DONE && static_cast<size_t>(at) < span.size();
       at = it->next()) {
    out.push_back(static_cast<size_t>(at));
  }
  // The iterator keeps a shallow copy of the text, read again only after
  // the next setText.
  utext_close(text);
  return out;
}

}  // namespace zelph
