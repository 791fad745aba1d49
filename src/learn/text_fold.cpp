#include "learn/text_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "learn/letter_fold.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

const icu::Normalizer2* nfkc_casefold() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

const icu::Normalizer2* nfd() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

// A mark removed from a decomposed text: those of Latin, Greek and Cyrillic
// letters, Hebrew points and cantillation (not its punctuation), Arabic
// harakat and signs, and the tatweel that only stretches a word.
bool dropped_mark(UChar32 c) {
  if (c >= 0x0300 && c <= 0x036F) return true;
  if (c >= 0x0591 && c <= 0x05C7) return c != 0x05BE && c != 0x05C0 && c != 0x05C3 && c != 0x05C6;
  if (c >= 0x0610 && c <= 0x061A) return true;
  if (c >= 0x064B && c <= 0x065F) return true;
  return c == 0x0670 || c == 0x0640;
}

// A character that decomposing, removing marks, folding letters and
// recomposing leaves as it is: below U+00C0 (no canonical decomposition
// there), Thai, kana, the common Han ideographs and Hangul syllables.
bool inert_char(UChar32 c) {
  return c < 0xC0 || (c >= 0x0E00 && c <= 0x0E7F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3);
}

bool inert_text(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !inert_char(c)) return false;
  }
  return true;
}

// What stands before the 31st character in a row that normalisation does
// not start afresh before: a noncharacter that every normalisation keeps as
// it is, starts afresh before and after, and composes with nothing, so that
// nothing is reordered or composed across it (as a combining grapheme
// joiner would, were it not one that case folding removes). Taken out of
// the folded form; a text's own is read as U+FFFD.
constexpr UChar32 kBarrier = 0xFDD0;
constexpr std::string_view kBarrierUtf8 = "\xEF\xB7\x90";

// Appends `text` to `out` without its barriers.
void append_without_barriers(std::string_view text, std::string& out) {
  size_t at = 0;
  for (size_t b = text.find(kBarrierUtf8); b != std::string_view::npos; b = text.find(kBarrierUtf8, at)) {
    out.append(text.data() + at, b - at);
    at = b + kBarrierUtf8.size();
  }
  out.append(text.data() + at, text.size() - at);
}

// Appends the comparison form of `text` (valid UTF-8, starting where
// normalisation starts afresh; with barriers when `barriers`) to `out`: NFKC
// with case folding, decomposed, marks removed and letters folded,
// recomposed. `work` and `spare` are scratch space.
bool fold_into(std::string_view text, std::string& out, std::string& work, std::string& spare, bool barriers) {
  const icu::Normalizer2* cf = nfkc_casefold();
  const icu::Normalizer2* d = nfd();
  const icu::Normalizer2* c = nfc();
  if (cf == nullptr || d == nullptr || c == nullptr) {
    out += unicode_lower(text);
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  work.clear();
  spare.clear();
  {
    icu::StringByteSink<std::string> sink(&work);
    cf->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  }
  if (U_FAILURE(status)) return false;
  if (inert_text(work)) {
    out += work;  // no barrier is inert
    return true;
  }
  {
    icu::StringByteSink<std::string> sink(&spare);
    d->normalizeUTF8(0, icu::StringPiece(work.data(), static_cast<int32_t>(work.size())), sink, nullptr, status);
  }
  if (U_FAILURE(status)) return false;
  work.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(spare.data());
  const auto n = static_cast<int32_t>(spare.size());
  for (int32_t i = 0; i < n;) {
    UChar32 ch = 0;
    U8_NEXT(p, i, n, ch);
    if (ch < 0 || dropped_mark(ch)) continue;
    if (append_folded_letter(ch, work)) continue;
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, ch);
    work.append(buf, static_cast<size_t>(len));
  }
  std::string* into = barriers ? &spare : &out;
  if (barriers) spare.clear();
  {
    icu::StringByteSink<std::string> sink(into);
    c->normalizeUTF8(0, icu::StringPiece(work.data(), static_cast<int32_t>(work.size())), sink, nullptr, status);
  }
  if (barriers) append_without_barriers(spare, out);
  return U_SUCCESS(status);
}

// Folding is handed to ICU a chunk at a time: every stretch of characters
// other than ASCII (with the ASCII character before it) is cut where
// normalisation starts afresh once a chunk holds kChunk bytes, and a barrier
// stands before the 31st character in a row that normalisation does not
// start afresh before (stream-safe form: ICU reorders a run of marks by
// insertion, so an unbounded run would cost its square). ASCII is
// lower-cased as it stands.
constexpr size_t kChunk = size_t{64} << 10;
constexpr int kMaxNonStarters = 30;

}  // namespace

bool fold_text_into(std::string_view text, size_t limit, std::string& out) {
  const size_t before = out.size();
  auto fail = [&] {
    out.resize(before);
    return false;
  };
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  const icu::Normalizer2* n = nfkc_casefold();
  if (n == nullptr) {
    out += unicode_lower(text);
    return out.size() - before <= limit ? true : fail();
  }
  std::string work;
  std::string spare;
  std::string staged;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    // ASCII up to the character before the next other one.
    size_t end = at;
    while (end < text.size() && bytes[end] < 0x80) ++end;
    const size_t plain_end = end < text.size() && end > at ? end - 1 : end;
    const size_t from = out.size();
    out.resize(from + (plain_end - at));
    char* to = out.data() + from;
    for (size_t i = at; i < plain_end; ++i) {
      const char ch = text[i];
      *to++ = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    if (out.size() - before > limit) return fail();
    at = plain_end;
    if (at >= text.size()) break;
    // The other characters up to the next ASCII one, a chunk at a time.
    size_t stop = at;
    while (stop < text.size() && (bytes[stop] >= 0x80 || stop == at)) ++stop;
    std::string_view stretch = text.substr(at, stop - at);
    staged.clear();
    bool barriers = false;
    int non_starters = 0;
    const auto* sb = reinterpret_cast<const uint8_t*>(stretch.data());
    const auto length = static_cast<int32_t>(stretch.size());
    for (int32_t i = 0; i < length;) {
      const int32_t here = i;
      UChar32 ch = 0;
      U8_NEXT(sb, i, length, ch);
      const bool fresh = ch >= 0 && n->hasBoundaryBefore(ch);
      non_starters = fresh ? 0 : non_starters + 1;
      if (fresh && staged.size() >= kChunk) {
        if (!fold_into(staged, out, work, spare, barriers) || out.size() - before > limit) return fail();
        staged.clear();
        barriers = false;
      } else if (non_starters > kMaxNonStarters) {
        staged += kBarrierUtf8;
        barriers = true;
        non_starters = 1;
      }
      if (ch == kBarrier) {
        staged += "\xEF\xBF\xBD";
      } else {
        staged.append(stretch.data() + here, static_cast<size_t>(i - here));
      }
    }
    if (!fold_into(staged, out, work, spare, barriers) || out.size() - before > limit) return fail();
    at = stop;
  }
  return true;
}

std::string fold_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (!fold_text_into(text, SIZE_MAX, out)) return unicode_lower(text);
  return out;
}

size_t fold_cut(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') return i + 1;
  }
  return text.size();
}

}  // namespace zelph
