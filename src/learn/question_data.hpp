// What of a question is the asker's own data, and how to find it again in a
// text that spells it otherwise: a learned route's answer template and
// arguments are replayed to everyone whose question has the same shape, so
// neither may keep a value of the question that taught it, whatever its
// letter case, spacing, part or spelling. Pure; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "learn/context_runs.hpp"
#include "learn/shapes.hpp"
#include "util/random_hash.hpp"

namespace zelph {

// The dates a text names, as keys (below), for lookups in constant time.
struct DateKeys {
  std::unordered_set<uint64_t> exact;         // year, month and day
  std::unordered_set<uint64_t> day_no_year;   // month and day, named without a year
  std::unordered_set<uint64_t> day_any_year;  // month and day, with a year or without
  std::unordered_set<uint64_t> month;         // year and month, of a date named with its year
  bool empty() const { return exact.empty() && day_any_year.empty() && month.empty(); }
};

// The asker's data in one question.
struct QuestionData {
  // Every slot value: ASCII lower-cased, each run of white space one blank,
  // trimmed; distinct.
  std::vector<std::string> values;
  // The words (lower-cased, of two bytes or more, common short words left
  // out) of every Text slot value: a part of a name is the name's data.
  std::unordered_set<std::string> name_words;
  // The dates the question names, in any spelling `dates_in` reads.
  DateKeys dates;
};

// The data of `question` whose slots (`scan_slots`) are `spans`.
QuestionData question_data(std::string_view question, const std::vector<SlotSpan>& spans);

// `text` ASCII lower-cased, each run of (Unicode) white space one blank,
// trimmed: the form in which values are compared.
std::string normalized_value(std::string_view text);

// The dates `text` names, in these spellings (month names in full or as
// their usual three- or four-letter abbreviations, any letter case; a day
// as digits, with or without st/nd/rd/th, or as an ordinal word up to
// thirty-first; between words blanks, commas, full stops or hyphens):
//   2026-05-02, 2026/5/2, 2026.05.02      year first
//   02/05/2026, 5/2/26, 2.5.2026, 02-05-2026  day and month both ways round
//   2026-05, 05/2026                      a month of a year
//   May 2, May 2nd, May the second, May second, May 2, 2026
//   2 May, 2nd of May, the second of May, 2 May 2026
//   May 2026                              a month of a year
// One pass over the text; the work is linear in its size.
DateKeys dates_in(std::string_view text);

// Whether `text` names a date of `dates` in any of those spellings: the
// same day of the same month (and year, when both name one), or the same
// month of the same year.
bool names_a_date_of(std::string_view text, const DateKeys& dates);

// The words of `question` that no span of `spans` (its slots) touches:
// the literal words of its shape, which every asker of the shape writes.
// Unicode lower-cased as `holds_a_word_of` reads words, distinct. One pass
// over the question.
std::unordered_set<std::string, RandomStringHash, std::equal_to<>> shape_words(std::string_view question,
                                                                              const std::vector<SlotSpan>& spans);

// Whether `text` holds one of `words` as a whole word (a run of Unicode
// letters and digits, lower-cased).
bool holds_a_word_of(std::string_view text, const std::unordered_set<std::string>& words);

// Whether `s` holds an e-mail address: an '@' with something other than a
// blank before it and a '.' somewhere after it.
bool looks_like_email(std::string_view s);

// Whether `s` holds a URL: "://" anywhere, or "www." at its start.
bool looks_like_url(std::string_view s);

// Whether an argument value reads as someone's data rather than a constant
// of the call: an e-mail address, a URL, a date, a word of two or more
// characters with a capital in it (a name, a code such as ACC-998877), or
// digits that make an id: five or more in all (998877, acc-998877; a plain
// number from five digits before its point), or letters and digits
// alternating into three runs of digits in one word (a1b2c3). Lower-case
// words and names such as v2, utf-8 or gpt-4o, and small numbers, are
// constants. With `context_words` (the words of the context runs learned
// with the value), a word capitalised only at its start that they hold is
// no data: it is replayed only where the requester writes it.
bool reads_as_data(std::string_view text, const WordSet* context_words = nullptr);

// The names of the members of `arguments` whose value the tool's parameter
// schema `parameters` lists for that member: equal to an entry of
// `properties.<name>.enum` or to `properties.<name>.const`. Such a value
// is a constant the tool declares, whatever its spelling. Anything that is
// not an object declares nothing. Linear in the sizes of both.
std::vector<std::string> declared_constant_arguments(const boost::json::value& parameters,
                                                     const boost::json::value& arguments);

// The member name of the first argument whose value (a string or number
// leaf at any depth under it) no slot of the question holds (no span equal
// to it, ASCII case ignored) and that reads as data, or holds a part of a
// name or a date of the question in another spelling; none when every such
// value is a plain constant. The members named in `declared` (see
// `declared_constant_arguments`) are constants and not looked at. A route
// replays its arguments for everyone, so a turn with such an argument is
// not learned.
// With `context_words`, reads_as_data spares the names they hold.
std::optional<std::string> argument_data_outside_question(const boost::json::value& arguments,
                                                          const std::vector<SlotSpan>& spans, const QuestionData& data,
                                                          const std::vector<std::string>& declared = {},
                                                          const WordSet* context_words = nullptr);

// The values a semantic cache hit compares, besides the slot values: an
// embedding barely tells "May 2nd" from "May 3rd", "monday" from "tuesday"
// or jane@example.com from john@example.com. Each list keeps the order in
// which its values stand in the question; two questions are about the same
// data when every list is equal.
struct ComparedValues {
  // The slot values (`normalized_value`), led by a run of two or more
  // capitalised words that opens the question (which slots leave out); slots
  // made only of weekday, relative-day and dated month names are left to
  // the lists below, which read those in any letter case.
  std::vector<std::string> slots;
  // The dates `dates_in` reads, as "year-month-day" (0 for a part not named).
  std::vector<std::string> dates;
  // Weekday names (a plural as its singular) and today, tomorrow,
  // yesterday and tonight, lower-cased.
  std::vector<std::string> days;
  // The numbers written in words, each as its value: "forty-two" is 42,
  // "four two one one" is 4, 2, 1, 1, "one hundred and five" is 105.
  std::vector<uint64_t> numbers;
  // E-mail addresses, ASCII lower-cased.
  std::vector<std::string> emails;
  bool empty() const {
    return slots.empty() && dates.empty() && days.empty() && numbers.empty() && emails.empty();
  }
};

// The values of `question`, whose slots (`scan_slots`) are `spans`, that a
// semantic cache hit must share. A few passes over the question; the work
// is linear in its size.
ComparedValues compared_values(std::string_view question, const std::vector<SlotSpan>& spans);

}  // namespace zelph
