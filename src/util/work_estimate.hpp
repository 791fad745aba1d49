// The one estimate of what a step of a request costs, from what it reads,
// and the one rule that places the step by it: on the network thread while
// the estimate stays under about a millisecond, else on the blocking pool.
// Every step whose cost grows with a request goes through these: reading a
// JSON body, the learned-route look-up and shape, the run check, learning's
// reading of texts. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelph {

// What a step reads, counted. A count may stop early once it has decided
// (see count_json_body); what it holds then is a lower bound.
struct WorkCounts {
  uint64_t bytes = 0;       // every byte read
  uint64_t other = 0;       // of them, the bytes outside ASCII (the dictionary's among them)
  uint64_t dictionary = 0;  // of them, the bytes of a script split by dictionary
  uint64_t escapes = 0;     // backslashes of JSON escapes
  uint64_t values = 0;      // JSON values and containers (their separators and openers)
  uint64_t texts = 0;       // texts read one by one
  uint64_t runs = 0;        // patterns looked for in them
};

// The kinds of step, by what they do with what they read.
enum class WorkStep : uint8_t {
  // A JSON text parsed and made into a request: about half a nanosecond a
  // byte, an escape tens of times that, a value (a field made of it)
  // hundreds.
  ReadBody,
  // Texts read word by word: folded, split (the break iterator on a script
  // split by dictionary), scanned for slots or runs.
  ReadTexts,
  // Bytes hashed and compared whole (a cache's look-up): a fraction of a
  // nanosecond a byte.
  HashBytes,
};

// The share of a network thread one step may take: about a millisecond.
inline constexpr uint64_t kNetworkThreadShareNs = 1'000'000;

// The estimate, in nanoseconds of a loaded machine; saturates, never wraps.
uint64_t estimate_ns(WorkStep step, const WorkCounts& counts);

// The one rule: whether a step of this estimate runs on the blocking pool.
inline bool runs_on_pool(uint64_t estimate_ns) { return estimate_ns >= kNetworkThreadShareNs; }
inline bool runs_on_pool(WorkStep step, const WorkCounts& counts) { return runs_on_pool(estimate_ns(step, counts)); }

// ---- reading texts, in units of one byte of ASCII ----
// Steps that spend a budget as they read (the run check) count in these
// units: a byte of ASCII is one, another byte kOtherByteWork, a byte of a
// script split by dictionary kDictionaryByteWork, a text kWorkPerText beside
// its bytes (its setting up, its break, a JSON value's parse), a run looked
// for kWorkPerRun.
// Folding and splitting one byte of ASCII (8 to 19 ns measured with
// bench/learn_bench.cpp on a loaded machine).
inline constexpr uint64_t kTextUnitNs = 20;
// ICU's normaliser: Latin, Cyrillic and marks 3 to 4.5 times ASCII a byte.
inline constexpr uint64_t kOtherByteWork = 4;
// The break iterator with its dictionaries: Japanese 6 to 9 times ASCII a
// byte, Thai 3 to 5.
inline constexpr uint64_t kDictionaryByteWork = 8;
inline constexpr uint64_t kWorkPerText = 64;
inline constexpr uint64_t kWorkPerRun = 64;
// The units of text reading that fit a network thread's share.
inline constexpr uint64_t kTextUnitsOnThread = kNetworkThreadShareNs / kTextUnitNs;

// The rule in units of text reading: whether reading that many runs on the
// blocking pool.
inline bool text_read_on_pool(uint64_t units) { return units >= kTextUnitsOnThread; }

// The units of reading `counts` word by word (estimate_ns(ReadTexts) is
// this times kTextUnitNs).
uint64_t text_units(const WorkCounts& counts);

// The bytes of `text` (UTF-8) in the common blocks of the scripts split by
// dictionary (Thai, Lao, Burmese, Khmer, kana, CJK ideographs), told from
// the bytes alone.
size_t dictionary_bytes(std::string_view text);

// One text's counts: its bytes, those outside ASCII and, with
// `split_dictionary` (the break iterator may run on it), those of a script
// split by dictionary (the text itself is the caller's to count, in
// `texts`). One look at the bytes, far cheaper than
// the read. With `enough_units`, the look stops once text_units passes it
// (the rest counted as ASCII): a text of megabytes is decided from a prefix.
WorkCounts count_text(std::string_view text, bool split_dictionary, uint64_t enough_units = UINT64_MAX);

// The units of reading the bytes of `text` (count_text, then text_units).
inline uint64_t text_work(std::string_view text, bool split_dictionary) {
  return text_units(count_text(text, split_dictionary));
}

// A JSON text's counts (bytes, other, escapes, values): the look stops once
// estimate_ns(ReadBody) reaches `enough_ns`, and a text whose bytes alone
// reach it is not looked at.
WorkCounts count_json_body(std::string_view text, uint64_t enough_ns = kNetworkThreadShareNs);

}  // namespace zelph
