// Question shapes: the typed slots found in a question and the shape text
// that stands for every question of the same form. Pure functions; callable
// from any thread.
//
// Placeholder until the slot scanner lands: no slots are found, and the
// shape of a text is the text itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelph {

// One typed value found in a question.
struct Slot {
  std::string kind;   // the slot type, e.g. a number or a date
  std::string value;  // the text as it stands in the question
  bool operator==(const Slot&) const = default;
};

// The typed slots of `text`; entries of `vocab` count as slots of their own.
// Never fails.
std::vector<Slot> scan_slots(std::string_view text, const std::vector<std::string>& vocab);

// The question shape of `text` given its slots (possibly empty). Never fails.
std::string shape_of(std::string_view text, const std::vector<Slot>& slots);

}  // namespace zelph
