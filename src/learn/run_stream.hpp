// The runs of words a route keeps from its learner's texts, and the folded
// stream of a request's texts they are looked for in: the kinds of text,
// one run, and the stream's separators. The index and search over them
// (learn/run_index.hpp) and the automaton that reads a stream
// (learn/word_automaton.hpp) both build on this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelph {

// The kinds of a request's texts. A run of one kind is met only by the
// requester's text of the same kind.
enum class TextKind : uint8_t {
  Question,  // the last user message: every asker of the shape writes its words
  System,    // system and developer messages, Responses instructions
  User,      // the request's `user`
  History,   // earlier messages, their tool calls and tool results
  Passages,  // retrieved passages: text and source
  Tools,     // the offered tools' descriptions and parameter schemas, and response_format
};
inline constexpr size_t kTextKinds = 6;

// "question", "system", "user", "history", "passages", "tools"; and back.
// Every kind's name, in the order of TextKind.
std::span<const std::string_view> text_kind_names();
std::string_view text_kind_name(TextKind kind);
std::optional<TextKind> text_kind_named(std::string_view name);

// One run: its words in folded form, written as the folded text writes them
// (a blank between two words, nothing beside a character of a script without
// spaces), and the bytes of the learner's text of its kind (the most over
// the turns that wrote it; 0 when not known, as for a run read from a
// snapshot written without them: the bytes of the route's runs of that kind
// stand for them). Two runs are the same run when their kind and words are.
struct ContextRun {
  TextKind kind = TextKind::System;
  std::string text;
  uint64_t bytes = 0;
  bool operator==(const ContextRun& o) const { return kind == o.kind && text == o.text; }
};
using ContextRunList = std::vector<ContextRun>;

// The folded stream of a kind's texts as runs are looked for in it: every
// word preceded and followed by kWordSep, texts apart by kTextBreak (which no
// run holds, so that no run spans two texts).
inline constexpr char kWordSep = '\x1f';
inline constexpr char kTextBreak = '\x1d';
// Between two words with no word boundary between them (the characters of
// one word of a dictionary script, the parts of an identifier, the words of
// a user: learn/folded_words.hpp) kInner stands in place of kWordSep: a run is
// met only where it starts and ends at kWordSep.
inline constexpr char kInner = '\x1e';
inline constexpr const char* kSeparators = "\x1f\x1e";

}  // namespace zelph
