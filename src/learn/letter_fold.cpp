/*
 * Folds a letter by table look-up for Latin and by a short switch for a few others. The first call
 * that needs the table builds it by running ICU over the letters of the listed blocks; later calls
 * only read it. append_folded_letter tries the table first, then the switch, and
 * unfolded_latin_letter asks the same table, so the two agree on what it folds.
 */
#include "learn/letter_fold.hpp"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <vector>

namespace zelph {

namespace {

// The blocks of Latin letters the table covers: Latin-1 letters, Latin
// Extended-A and -B, IPA, phonetic extensions, Latin Extended Additional,
// -C, -D and -E.
constexpr std::array<std::pair<UChar32, UChar32>, 7> kLatinBlocks = {{
    {0x00C0, 0x0250},
    {0x0250, 0x02B0},
    {0x1D00, 0x1DC0},
    {0x1E00, 0x1F00},
    {0x2C60, 0x2C80},
    {0xA720, 0xA800},
    {0xAB30, 0xAB70},
}};

// A fold in ASCII: at most four letters.
struct Fold {
  std::array<char, 4> text{};
  uint8_t size = 0;
};

class LatinTable {
 public:
  LatinTable() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, status));
    size_t total = 0;
    for (const auto& block : kLatinBlocks) {
      // Where this block's entries begin in folds_, which holds the blocks end to end: the first
      // takes 400 entries, so U+0251 is entry 400 + 1.
      offsets_.push_back(total);
      total += static_cast<size_t>(block.second - block.first);
    }
    folds_.resize(total);
    // Offsets and empty folds are already in place, so find stays within bounds and returns null
    // for every letter.
    if (U_FAILURE(status) || t == nullptr) return;
    loaded_ = true;
    for (size_t b = 0; b < kLatinBlocks.size(); ++b) {
      for (UChar32 c = kLatinBlocks[b].first; c < kLatinBlocks[b].second; ++c) {
        if ((U_GET_GC_MASK(c) & U_GC_L_MASK) == 0) continue;
        icu::UnicodeString u(c);
        t->transliterate(u);
        std::string ascii;
        u.toUTF8String(ascii);
        Fold& f = folds_[offsets_[b] + static_cast<size_t>(c - kLatinBlocks[b].first)];
        // The size is in UTF-8 bytes. A skipped letter keeps size 0, which find reports as no
        // fold.
        if (ascii.empty() || ascii.size() > f.text.size()) continue;
        bool letters = true;
        for (char& ch : ascii) {
          // Capitals share the lower-case fold: Æ comes out as "AE" and is stored as "ae". A
          // letter ICU leaves alone still has bytes outside a-z and is dropped below.
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
          letters = letters && ch >= 'a' && ch <= 'z';
        }
        if (!letters) continue;
        std::copy(ascii.begin(), ascii.end(), f.text.begin());
        f.size = static_cast<uint8_t>(ascii.size());
      }
    }
  }

  const Fold* find(UChar32 c) const {
    for (size_t b = 0; b < kLatinBlocks.size(); ++b) {
      if (c >= kLatinBlocks[b].first && c < kLatinBlocks[b].second) {
        const Fold& f = folds_[offsets_[b] + static_cast<size_t>(c - kLatinBlocks[b].first)];
        return f.size > 0 ? &f : nullptr;
      }
    }
    return nullptr;
  }

  bool loaded() const { return loaded_; }

 private:
  std::vector<size_t> offsets_;
  std::vector<Fold> folds_;
  bool loaded_ = false;
};

const LatinTable& latin_table() {
  // Initialised once even when threads race here, and const afterwards, so the pointers find
  // returns stay valid.
  static const LatinTable table;
  return table;
}

// Folds of letters of other scripts: one letter each.
UChar32 other_fold(UChar32 c) {
  switch (c) {
    case 0x0131: return 'i';     // dotless i, should the table be missing
    case 0x05DA: return 0x05DB;  // Hebrew final kaf, mem, nun, pe, tsadi
    case 0x05DD: return 0x05DE;
    case 0x05DF: return 0x05E0;
    case 0x05E3: return 0x05E4;
    case 0x05E5: return 0x05E6;
    case 0x06CC: return 0x064A;  // Persian yeh, kaf
    case 0x06A9: return 0x0643;
    case 0x0629: return 0x0647;  // teh marbuta as heh
    case 0x0649: return 0x064A;  // alef maksura as yeh
    default: return c;
  }
}

}  // namespace

bool append_folded_letter(UChar32 c, std::string& out) {
  if (c < 0xC0) return false;
  if (const Fold* f = latin_table().find(c)) {
    out.append(f->text.data(), f->size);
    return true;
  }
  const UChar32 o = other_fold(c);
  // An unchanged letter means no fold; `out` has not been touched.
  if (o == c) return false;
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  // This macro checks neither room nor code point: the buffer fits any code point, and other_fold
  // gives valid ones.
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, o);
  out.append(buf, static_cast<size_t>(len));
  return true;
}

bool latin_folds_loaded() { return latin_table().loaded(); }

bool unfolded_latin_letter(UChar32 c) {
  if (c < 0x80 || (U_GET_GC_MASK(c) & U_GC_L_MASK) == 0) return false;
  UErrorCode status = U_ZERO_ERROR;
  // Letters outside the blocks count too: ª (U+00AA) gives true.
  return uscript_getScript(c, &status) == USCRIPT_LATIN && U_SUCCESS(status) && latin_table().find(c) == nullptr;
}

}  // namespace zelph
