// Question shapes: the typed slots (dates, codes, numbers, names) found in a
// question, and the shape text that stands for every question of the same
// form. Shapes key learned routes and are stored in traces and snapshots, so
// every caller uses these two functions unchanged. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelph {

// The kind of a slot, in the order the scanner tries them.
enum class SlotType { Date, Code, Num, Text };

// "Date", "Code", "Num" or "Text": the written name of a kind.
std::string_view slot_type_name(SlotType t);
// "<date>", "<code>", "<num>" or "<text>": the kind's place in a shape.
std::string_view slot_placeholder(SlotType t);

// One typed value found in a text. Offsets are UTF-8 byte offsets into the
// scanned text, `start` < `end`; `text` is a copy of those bytes.
struct SlotSpan {
  std::string text;
  size_t start = 0;
  size_t end = 0;
  SlotType kind = SlotType::Text;
  bool operator==(const SlotSpan&) const = default;
};

// The slots of `text`, sorted by start, never overlapping. First the four
// entity patterns in order (dates, codes, numbers, then quoted strings and
// runs of capitalised words behind a separator; an apostrophe between two
// letters is part of its word, not a quote, and a run whose first word
// starts the text is no slot), each match left to right
// and skipped when it overlaps a span already taken; then the entries of
// `vocab`, longest first, matched ignoring case (Unicode lower-casing) where
// no ASCII letter or digit stands directly beside them. Digits, white space
// and word boundaries are Unicode-aware; the letter classes are ASCII. One
// pass per pattern over the text; the vocabulary costs entries × text length.
// Never fails; invalid UTF-8 bytes count as neither digits, spaces nor word
// characters.
std::vector<SlotSpan> scan_slots(std::string_view text, const std::vector<std::string>& vocab);

// A stretch of a text, in UTF-8 byte offsets: [start, end).
struct ByteSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const ByteSpan&) const = default;
};

// The shape of `text` with the given spans (all of `scan_slots`' spans or any
// of them, in order) replaced by their kind's placeholder: lower-cased
// (Unicode, final sigma included), white space runs collapsed to one blank,
// trailing "?", "." and "!" removed, trimmed. Spans out of order or out of
// range are ignored rather than trusted. Never fails.
std::string shape_of(std::string_view text, const std::vector<SlotSpan>& spans);

}  // namespace zelph
