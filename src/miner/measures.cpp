/*
 * Holds the miner's calculations: percentiles, time windows, timeout and hedge values, calibration
 * counts, unknown words in a question, and training with a held-out check. Extreme numbers are
 * clamped instead of overflowing. train_with_holdout relies on is_held_out to split the examples
 * and returns a model trained on all of them, with figures measured on a second model that never
 * saw the held-out part.
 */
#include "miner/measures.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "native/prediction.hpp"
#include "util/hash.hpp"

namespace zelph {

int64_t percentile_sorted(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  // Takes the nearest rank without interpolating: for five values and q = 0.9, 0.9 * 4 = 3.6
  // rounds to index 4, the last.
  double pos = std::round(q * static_cast<double>(sorted.size() - 1));
  // Written as a negation so that NaN also ends here and never reaches the cast.
  if (!(pos > 0)) return sorted.front();
  size_t index = pos >= static_cast<double>(sorted.size() - 1) ? sorted.size() - 1 : static_cast<size_t>(pos);
  return sorted[index];
}

// Sorts the caller's vector in place.
int64_t percentile(std::vector<int64_t>& values, double q) {
  std::sort(values.begin(), values.end());
  return percentile_sorted(values, q);
}

bool is_model_free(std::string_view s) {
  if (s == "speculative-template" || s == "learned-route") return true;
  for (std::string_view prefix : {"rule:", "cache:", "plan-route:", "decision:", "decision-tool:"}) {
    if (s.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

namespace {

// Overflow gives the smallest time, so a huge span means "from the beginning". Normally, 2 hours
// back from 10,000,000 ms is 2,800,000 ms.
int64_t saturating_back(int64_t now_ms, uint64_t units, uint64_t unit_ms) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t span = 0;
  if (units > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<int64_t>(units), static_cast<int64_t>(unit_ms), &span)) {
    return kMin;
  }
  int64_t out = 0;
  if (__builtin_sub_overflow(now_ms, span, &out)) return kMin;
  return out;
}

}  // namespace

int64_t window_start_ms(int64_t now_ms, uint64_t hours) { return saturating_back(now_ms, hours, 3'600'000); }
int64_t retention_cutoff_ms(int64_t now_ms, uint64_t days) { return saturating_back(now_ms, days, 86'400'000); }

uint64_t timeout_secs_for_p99(int64_t p99_ms) {
  // Twice the p99, rounded up to seconds and kept within 5 to 300: 4200 ms gives 8.4, so 9; 1000
  // ms gives 2, so 5.
  double secs = std::ceil(2.0 * static_cast<double>(p99_ms) / 1000.0);
  uint64_t s = 0;
  if (secs >= 18446744073709551616.0) {
    s = std::numeric_limits<uint64_t>::max();
  } else if (secs > 0) {
    s = static_cast<uint64_t>(secs);
  }
  return std::clamp<uint64_t>(s, 5, 300);
}

uint64_t hedge_ms_for_p90(int64_t p90_ms) {
  // Rounds up to the next full 100 ms, with 300 as the floor: 301 gives 400, 450 gives 500, 500
  // stays.
  if (p90_ms <= 300) return 300;
  uint64_t v = static_cast<uint64_t>(p90_ms);
  uint64_t rem = v % 100;
  return rem == 0 ? v : v + (100 - rem);  // below 2^63 + 100: no wrap
}

void CalibrationCounts::add(double confidence, bool agree) {
  ++total;
  for (size_t i = 0; i < kCalibrationThresholds.size(); ++i) {
    // One decision counts for each threshold it reaches, so agreed[i] never exceeds covered[i].
    if (confidence >= kCalibrationThresholds[i]) {
      ++covered[i];
      if (agree) ++agreed[i];
    }
  }
}

namespace {

bool is_word_char(UChar32 c) {
  if (c == '-') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace

// Finds capitalised words the vocabulary lacks. For "Show Berlin sales for Acme" and the
// vocabulary "berlin", "Show" is dropped as the first word and "Berlin" as known, leaving "Acme".
// A repeated word is returned repeatedly.
std::vector<std::string> vocabulary_candidates(std::string_view q, const std::vector<std::string>& vocab) {
  std::vector<std::string> out;
  bool seen_word = false;
  // U8_NEXT works with 32-bit offsets, so text beyond that range is ignored.
  const int32_t n = static_cast<int32_t>(std::min<size_t>(q.size(), std::numeric_limits<int32_t>::max()));
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(q.data(), i, n, c);
    // A negative value is malformed UTF-8; it separates words like any other non-word character.
    if (c < 0 || !is_word_char(c)) continue;
    UChar32 first = c;
    int32_t end = i;
    while (i < n) {
      int32_t at = i;
      U8_NEXT(q.data(), i, n, c);
      if (c < 0 || !is_word_char(c)) {
        i = at;
        break;
      }
      end = i;
    }
    std::string_view word = q.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    // Counts bytes, not characters. Shorter words do not use up the first-word rule: in "Is Acme
    // open", "Acme" is the first word and is dropped.
    if (word.size() < 3) continue;
    bool first_word = !seen_word;
    seen_word = true;
    if (first_word || !u_hasBinaryProperty(first, UCHAR_UPPERCASE)) continue;
    if (std::any_of(word.begin(), word.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    if (std::any_of(vocab.begin(), vocab.end(), [&](const std::string& v) { return equals_ascii_nocase(v, word); })) {
      continue;
    }
    out.emplace_back(word);
  }
  return out;
}

// Depends on the text alone, so duplicates of an example land on the same side of the split and
// cannot be both trained on and tested.
bool is_held_out(std::string_view text) { return stable_hash_str(text) % 5 == 0; }

std::optional<NativeModel> train_with_holdout(const std::vector<TrainingRow>& examples, double target_precision) {
  std::vector<TrainingRow> training;
  std::vector<const TrainingRow*> held_out;
  for (const TrainingRow& ex : examples) {
    if (is_held_out(ex.text)) {
      held_out.push_back(&ex);
    } else {
      training.push_back(ex);
    }
  }
  std::optional<NativeModel> saved = train_native_model(examples);
  // With too few held-out examples the model is returned without being measured here.
  if (!saved || held_out.size() < kMinHeldOut) return saved;
  std::optional<NativeModel> check = train_native_model(training);
  if (!check) return saved;
  index_native_model(*check);

  std::vector<std::pair<double, bool>> pairs;
  for (const TrainingRow* ex : held_out) {
    auto p = predict_native(*check, ex->text, check->labels);
    // Examples without a prediction are left out, so they lower neither the accuracy nor the
    // precision.
    if (p) pairs.emplace_back(p->probability, p->option == ex->label);
  }
  size_t correct = static_cast<size_t>(std::count_if(pairs.begin(), pairs.end(), [](auto& p) { return p.second; }));
  saved->holdout_accuracy = pairs.empty() ? 0.0 : static_cast<double>(correct) / static_cast<double>(pairs.size());
  // Cleared first, so that no threshold remains if none below qualifies.
  saved->recommended_threshold.reset();
  for (double t : kSplitThresholds) {
    size_t k = 0;
    size_t good = 0;
    for (const auto& [prob, ok] : pairs) {
      if (prob >= t) {
        ++k;
        if (ok) ++good;
      }
    }
    // The first threshold with enough predictions and precision wins. With a target of 0.9, 19
    // right of 20 (0.95) passes and 17 of 20 (0.85) does not, provided 20 predictions are enough.
    if (k >= kMinThresholdPredictions && static_cast<double>(good) / static_cast<double>(k) >= target_precision) {
      saved->recommended_threshold = t;
      break;
    }
  }
  return saved;
}

}  // namespace zelph
