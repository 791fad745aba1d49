// How a request's texts are read, by kind, into the folded streams that
// context runs are found in (learn/context_runs.hpp, the learner) and
// looked for in (learn/run_check.hpp, the check). Both read through this
// unit alone, so that the learner's own request, checked, meets every run
// the learner keeps: one walk of a JSON text, one rule for the texts that
// are one identifier; a run's text is folded as learn/run_index.hpp says.
//
// Reading is linear in a text's bytes: folding is bounded (fold_limit) and
// a JSON text is parsed once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "learn/dictionary_letters.hpp"
#include "learn/run_index.hpp"
#include "learn/text_fold.hpp"
#include "util/saturating.hpp"
#include "util/work_estimate.hpp"

namespace zelph {

struct RouteRequest;
struct ChatMessage;

// What the learned road reads of a request once and hands along: its
// question and, by kind, the bytes and the number of its texts.
struct RequestProfile {
  const ChatMessage* question = nullptr;  // the last user message without a tool_call_id
  // By kind: the question's content; system and developer messages; the
  // user; every other message's content and every message's tool call
  // arguments; passages' texts and sources; tools' descriptions and schemas
  // (their keys and strings, with a few bytes for every other value) and the
  // response_format's.
  std::array<uint64_t, kTextKinds> bytes{};
  std::array<uint64_t, kTextKinds> texts{};

  static RequestProfile of(const RouteRequest& request);
  std::string_view question_text() const;
  // The work of reading every text (see kWorkPerText).
  uint64_t read_work() const;
};

// Work adds up saturating: sizes read from a request or an import never wrap.
constexpr uint64_t add_work(uint64_t a, uint64_t b) { return saturating_add(a, b); }

// The work of a check or a read is counted in units of reading one byte of
// ASCII (util/work_estimate.hpp, where a text costs kWorkPerText beside its
// bytes, so a request of many small texts weighs what its texts do). From
// this much a read of a request's texts (folding, looking for runs) takes
// about a network thread's share: a read that may come to more runs on the
// blocking pool, never on a shard.
inline constexpr uint64_t kReadOnPoolFrom = kTextUnitsOnThread;

// Calls f(context, text, json) for every text of `kind` in `request`, in
// its order (`json`: read as its keys and values), until it returns false;
// false then. Texts the gateway adds (a selected prompt, grounding) and tool
// names are none of them; a tool call's arguments and a tool result are
// JSON texts.
using TextVisit = bool (*)(void* context, std::string_view text, bool json);
bool for_each_text(const RouteRequest& request, const RequestProfile& profile, TextKind kind, TextVisit visit,
                   void* context);

// Whether each text of `kind` is one identifier, with no word boundary
// inside it: a user (jane.doe), whose run is met by the whole user only.
constexpr bool read_as_one_identifier(TextKind kind) { return kind == TextKind::User; }

// One text of `kind` appended to the kind's folded stream (see kWordSep), a
// folded piece at a time (pieces cut where folding starts afresh,
// fold_cut): its words, each between separators, then a break, so that no
// run spans two texts. With `wanted` (the letters looked for), spans of a
// script split by dictionary that hold none of them are one word each
// (DictionaryLetters).
class StreamText {
 public:
  StreamText(std::string& stream, TextKind kind, const DictionaryLetters* wanted);
  // Appends the words of the next folded piece.
  void add(std::string_view folded);
  // Ends the text.
  void end();

 private:
  std::string* stream_;
  bool whole_;
  const DictionaryLetters* wanted_;
  bool any_ = false;
};

// Appends one text of `kind` to its stream, folded whole. False, with the
// stream as it was, when its folded form passes fold_limit of its bytes.
bool append_text(std::string& stream, TextKind kind, std::string_view text,
                 const DictionaryLetters* wanted = nullptr);

// Calls f(context, text) for the keys, string values and numbers (as
// written back) of a JSON text in document order, each a text of its own,
// or once for the text itself when it is not JSON, until it returns false;
// false then.
using JsonTextVisit = bool (*)(void* context, std::string_view text);
bool for_each_json_text(std::string_view text, JsonTextVisit visit, void* context);

// Appends the texts of a JSON text (for_each_json_text) to the stream of
// `kind`. False when one passes its bound.
bool append_json_text(std::string& stream, TextKind kind, std::string_view text,
                      const DictionaryLetters* wanted = nullptr);

// Adds to `letters` the letters of the texts of a JSON text as they read
// decoded (a call's arguments may write any letter as a \u escape).
void add_json_letters(DictionaryLetters& letters, std::string_view text);

// The texts of one request, normalised once, by kind: the learner's reading.
class RequestTexts {
 public:
  RequestTexts() = default;

  // The texts of `request` by kind (see TextKind); texts the gateway adds
  // (a selected prompt, grounding) and tool names are not among them. A
  // tool call's arguments and a tool result that read as JSON are read as
  // their keys and values. Linear in the request's size.
  // With `wanted` (the letters of what the learner looks for: a call's
  // arguments, a template), a span of a script split by dictionary that
  // holds none of them is one word (DictionaryLetters).
  static RequestTexts of_request(const RouteRequest& request, const DictionaryLetters* wanted = nullptr);

  // Appends one text of `kind`; runs never span two texts.
  void add(TextKind kind, std::string_view text);
  // Appends the keys and values of a JSON text, each a text of its own (the
  // text itself when it is not JSON).
  void add_json(TextKind kind, std::string_view text);
  // Sets the text of the question.
  void set_question(std::string_view question);

  // The bytes the texts of `kind` took as given (see RequestProfile).
  uint64_t bytes(TextKind kind) const { return bytes_[static_cast<size_t>(kind)]; }

  // False when a text's normalised form grew past three times its size
  // (compatibility characters chosen to swell it): the texts are then not
  // read at all, no run is written, and a learner's runs are not known.
  bool complete() const { return !over_bound_; }

  // The folded stream of one kind (see kWordSep).
  const std::string& canonical(TextKind kind) const { return canon_[static_cast<size_t>(kind)]; }

 private:
  void read(TextKind kind, std::string_view text, bool json);

  std::array<std::string, kTextKinds> canon_;
  std::array<uint64_t, kTextKinds> bytes_{};
  bool over_bound_ = false;
  const DictionaryLetters* wanted_ = nullptr;  // while of_request reads
};

// RequestTexts::of_request, read on the blocking pool when the request's
// texts come to more than a read does in about a millisecond
// (kReadOnPoolFrom), on the calling thread below. `request` must outlive the
// call.
boost::asio::awaitable<RequestTexts> await_request_texts(const RouteRequest& request,
                                                         const DictionaryLetters* wanted = nullptr);

}  // namespace zelph
