#include "util/work_estimate.hpp"

#include <algorithm>
#include <cstring>

#include "util/saturating.hpp"

namespace zelph {

namespace {

constexpr auto add_sat = saturating_add<uint64_t>;
constexpr auto mul_sat = saturating_mul<uint64_t>;

// Reading a JSON body, in nanoseconds: a byte of a long string about half
// a nanosecond; a byte outside ASCII is checked as UTF-8 on the way; an
// escape is decoded and appended alone (a body of 1.99 MB of "\n" reads
// for about 10 ms); a value costs about 250 ns to read and make a field of
// (thousands of tool calls with empty arguments are thousands of values in
// a few bytes).
constexpr uint64_t kBodyByteHalves = 1;  // in halves of a nanosecond
constexpr uint64_t kBodyOtherByteNs = 2;
constexpr uint64_t kBodyEscapeNs = 16;
constexpr uint64_t kBodyValueNs = 250;

uint64_t body_ns(const WorkCounts& c) {
  uint64_t ns = mul_sat(c.bytes, kBodyByteHalves) / 2;
  ns = add_sat(ns, mul_sat(c.other, kBodyOtherByteNs));
  ns = add_sat(ns, mul_sat(c.escapes, kBodyEscapeNs));
  return add_sat(ns, mul_sat(c.values, kBodyValueNs));
}

// The body's bytes are looked at in blocks of this many, each counted whole
// (a loop the compiler makes wide), the estimate judged between blocks.
constexpr size_t kLookBlock = 16 << 10;

// Sixteen bytes at once: the compiler's vector extension, which GCC and
// Clang lower to the machine's vector instructions (or to words where it
// has none). A lane counts at most 255 rounds before it is summed.
using Lanes = unsigned char __attribute__((vector_size(16)));

uint32_t lanes_sum(Lanes v) {
  uint32_t sum = 0;
  for (int i = 0; i < 16; ++i) sum += v[i];
  return sum;
}

void count_block(const unsigned char* p, size_t n, WorkCounts& c) {
  uint64_t other = 0;
  uint64_t escapes = 0;
  uint64_t values = 0;
  size_t i = 0;
  while (n - i >= sizeof(Lanes)) {
    Lanes lane_other{};
    Lanes lane_escapes{};
    Lanes lane_values{};
    const size_t rounds = std::min<size_t>((n - i) / sizeof(Lanes), 255);
    for (size_t r = 0; r < rounds; ++r, i += sizeof(Lanes)) {
      Lanes b;
      std::memcpy(&b, p + i, sizeof b);
      // A comparison gives every byte that holds all ones (-1).
      lane_other += b >> 7;
      lane_escapes -= reinterpret_cast<Lanes>(b == '\\');
      lane_values -= reinterpret_cast<Lanes>((b == ',') | (b == ':') | (b == '[') | (b == '{'));
    }
    other += lanes_sum(lane_other);
    escapes += lanes_sum(lane_escapes);
    values += lanes_sum(lane_values);
  }
  for (; i < n; ++i) {
    const unsigned char b = p[i];
    other += b >> 7;
    escapes += b == '\\' ? 1 : 0;
    values += (b == ',' || b == ':' || b == '[' || b == '{') ? 1 : 0;
  }
  c.other += other;
  c.escapes += escapes;
  c.values += values;
}

}  // namespace

uint64_t text_units(const WorkCounts& c) {
  const uint64_t dictionary = std::min(c.dictionary, c.other);
  uint64_t units = c.bytes;
  units = add_sat(units, mul_sat(c.other - dictionary, kOtherByteWork - 1));
  units = add_sat(units, mul_sat(dictionary, kDictionaryByteWork - 1));
  units = add_sat(units, mul_sat(c.texts, kWorkPerText));
  return add_sat(units, mul_sat(c.runs, kWorkPerRun));
}

uint64_t estimate_ns(WorkStep step, const WorkCounts& counts) {
  switch (step) {
    case WorkStep::ReadBody: return body_ns(counts);
    case WorkStep::ReadTexts: return mul_sat(text_units(counts), kTextUnitNs);
    // A quarter of a nanosecond a byte (hashed at several bytes a cycle,
    // then compared), and a value's worth for each text.
    case WorkStep::HashBytes: return add_sat(counts.bytes / 4, mul_sat(counts.texts, kBodyValueNs));
  }
  return UINT64_MAX;
}

size_t dictionary_bytes(std::string_view text) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  for (size_t i = 0; i + 2 < size; ++i) {
    if (p[i] < 0xE0 || p[i] > 0xE9) continue;
    const auto c = static_cast<uint32_t>(((p[i] & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
    if ((c >= 0x0E00 && c <= 0x0EFF) || (c >= 0x1000 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF) ||
        (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)) {
      n += 3;
      i += 2;
    }
  }
  return n;
}

WorkCounts count_text(std::string_view text, bool split_dictionary, uint64_t enough_units) {
  WorkCounts c;
  c.bytes = text.size();
  // Each block is judged with the bytes not yet looked at counted as ASCII,
  // so that a stop leaves a lower bound.
  for (size_t at = 0; at < text.size() && text_units(c) < enough_units;) {
    // A block ends on a character's first byte, so that no character of a
    // dictionary script is cut between two.
    size_t end = std::min(text.size(), at + kLookBlock);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const std::string_view block = text.substr(at, end - at);
    uint64_t other = 0;
    for (const char ch : block) other += static_cast<unsigned char>(ch) >> 7;
    c.other += other;
    if (split_dictionary && other != 0) c.dictionary += dictionary_bytes(block);
    at = end;
  }
  return c;
}

WorkCounts count_json_body(std::string_view text, uint64_t enough_ns) {
  WorkCounts c;
  c.bytes = text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t at = 0; at < text.size() && body_ns(c) < enough_ns; at += kLookBlock) {
    count_block(p + at, std::min(kLookBlock, text.size() - at), c);
  }
  return c;
}

}  // namespace zelph
