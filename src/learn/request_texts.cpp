/*
 * Sorts the texts of a request by kind, measures them and folds them into one stream of separated
 * words per kind. RequestProfile::of picks the question and adds up sizes, and for_each_text walks
 * the same texts again, kind by kind, for whoever visits them. RequestTexts::of_request sends that
 * walk through append_text or append_json_text, which write words by way of StreamText.
 * await_request_texts first estimates the work and then runs of_request in place or on the pool.
 * One text that cannot be folded within its limit empties every stream, and later reads do
 * nothing.
 */
#include "learn/request_texts.hpp"

#include <unicode/utf8.h>

#include "api/route_request.hpp"
#include "learn/folded_words.hpp"
#include "learn/word_breaks.hpp"
#include "util/async.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

bool system_role(const ChatMessage& m) { return m.role == "system" || m.role == "developer"; }

// A schema's size is not kept: its keys and strings are counted (a walk
// without copies), with a few bytes for every other value.
uint64_t schema_bytes(const boost::json::value& v) {
  if (v.is_object()) {
    // For example, {"type":"object"} counts 2 for the braces, 4 + 4 for the key and 6 + 2 for the
    // string, 18 in all.
    uint64_t n = 2;
    for (const auto& member : v.get_object()) n += member.key().size() + 4 + schema_bytes(member.value());
    return n;
  }
  if (v.is_array()) {
    uint64_t n = 2;
    for (const auto& element : v.get_array()) n += 1 + schema_bytes(element);
    return n;
  }
  return v.is_string() ? v.get_string().size() + 2 : 24;
}


// Whether the last word of `stream` (ending at its last separator) is of a
// script split by dictionary.
bool last_word_dictionary(std::string_view stream) {
  // A stream that holds just its opening separator has no last word, and the index size - 2 below
  // would wrap around.
  if (stream.size() < 2) return false;
  // A word of such a script is one character and its marks, none below
  // U+0080: a last byte there ends some other word (most words, at once).
  if (static_cast<unsigned char>(stream[stream.size() - 2]) < 0x80) return false;
  // Steps back from the word's last byte to just after the separator before it. Both separators
  // end the walk, since a joined word is preceded by kInner.
  size_t at = stream.size() - 2;
  while (at > 0 && stream[at - 1] != kWordSep && stream[at - 1] != kInner) --at;
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  const auto n = static_cast<int32_t>(stream.size());
  auto i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(p, i, n, c);
  // U8_NEXT gives a negative value for ill-formed bytes, so the lower bound also keeps those away
  // from the script lookup.
  return c >= 0x80 && dictionary_script_char(c);
}

// A cheap look at the first character, so that plain text is not parsed. A bare JSON string or
// number does not pass and is read as plain text.
bool looks_like_json(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

}  // namespace

// The profile points into request.messages, so it must not outlive the request. The kinds chosen
// here have to match those in for_each_text, or the sizes would describe other texts than the ones
// read.
RequestProfile RequestProfile::of(const RouteRequest& request) {
  RequestProfile p;
  p.question = last_user_question(request.messages);
  auto at = [&](TextKind k, uint64_t bytes) {
    p.bytes[static_cast<size_t>(k)] += bytes;
    ++p.texts[static_cast<size_t>(k)];
  };
  if (request.user) at(TextKind::User, request.user->size());
  for (const ChatMessage& m : request.messages) {
    // Compared by address, not content: an earlier user message with the same words still counts
    // as history.
    if (&m == p.question) {
      at(TextKind::Question, m.content.size());
    } else if (system_role(m)) {
      at(TextKind::System, m.content.size());
    } else {
      at(TextKind::History, m.content.size());
    }
    // Tool call arguments are history whatever the role of the message that carries them.
    for (const ToolCall& call : m.tool_calls) at(TextKind::History, call.arguments.size());
  }
  for (const Chunk& chunk : request.context) {
    at(TextKind::Passages, chunk.text.size());
    if (chunk.source) at(TextKind::Passages, chunk.source->size());
  }
  for (const ToolSpec& tool : request.tools) {
    at(TextKind::Tools, tool.description.size());
    if (!tool.parameters.is_null()) at(TextKind::Tools, schema_bytes(tool.parameters));
  }
  if (request.response_format) at(TextKind::Tools, schema_bytes(*request.response_format));
  return p;
}

std::string_view RequestProfile::question_text() const {
  return question == nullptr ? std::string_view() : std::string_view(question->content);
}

uint64_t RequestProfile::read_work() const {
  WorkCounts counts;
  for (size_t k = 0; k < kTextKinds; ++k) {
    counts.bytes = add_work(counts.bytes, bytes[k]);
    counts.texts = add_work(counts.texts, texts[k]);
  }
  return text_units(counts);
}

// Visits the texts of one kind in request order and returns false as soon as the visitor does.
// Schemas are written out just for the call, so a visitor must copy what it wants to keep from the
// view.
bool for_each_text(const RouteRequest& request, const RequestProfile& profile, TextKind kind, TextVisit visit,
                   void* context) {
  auto f = [&](std::string_view text, bool json) { return visit(context, text, json); };
  const ChatMessage* question = profile.question;
  switch (kind) {
    case TextKind::Question:
      return question == nullptr || f(std::string_view(question->content), false);
    case TextKind::System:
      for (const ChatMessage& m : request.messages) {
        if (&m != question && system_role(m) && !f(std::string_view(m.content), false)) return false;
      }
      return true;
    case TextKind::User:
      return !request.user || f(std::string_view(*request.user), false);
    case TextKind::History:
      for (const ChatMessage& m : request.messages) {
        // A message that answers a tool call is flagged as possible JSON; for_each_json_text falls
        // back to plain text if it does not parse.
        if (&m != question && !system_role(m) && !f(std::string_view(m.content), m.tool_call_id.has_value())) {
          return false;
        }
        for (const ToolCall& call : m.tool_calls) {
          if (!f(std::string_view(call.arguments), true)) return false;
        }
      }
      return true;
    case TextKind::Passages:
      for (const Chunk& chunk : request.context) {
        if (!f(std::string_view(chunk.text), false)) return false;
        if (chunk.source && !f(std::string_view(*chunk.source), false)) return false;
      }
      return true;
    case TextKind::Tools:
      for (const ToolSpec& tool : request.tools) {
        if (!f(std::string_view(tool.description), false)) return false;
        if (!tool.parameters.is_null() && !f(std::string_view(write_json(tool.parameters)), true)) return false;
      }
      // The schema an answer must follow goes to the model as the tools' do.
      return !request.response_format || f(std::string_view(write_json(*request.response_format)), true);
  }
  return true;
}

StreamText::StreamText(std::string& stream, TextKind kind, const DictionaryLetters* wanted)
    : stream_(&stream), whole_(read_as_one_identifier(kind)), wanted_(wanted) {
  // With an opening separator, the first word has one on both sides like any later word. A stream
  // that already holds texts is continued as it is.
  if (stream_->empty()) stream_->push_back(kWordSep);
}

// Each word is followed by a separator: kInner before a word with no
// boundary before it (or every word but a whole text's first), a gap where
// gap_between says (the word before is looked at only where it decides).
// A piece starts after a white space: its first word is broken off.
void StreamText::add(std::string_view folded) {
  std::string& stream = *stream_;
  bool first = true;
  split_units(folded, [&](const FoldedUnit& u) {
    if (any_) {
      if (whole_ || u.joined) {
        // Replaces the separator written after the previous word, so the two words stay marked as
        // parts of one.
        stream.back() = kInner;
      } else if (const bool broken = u.broken || first;
                 gap_between(broken, broken && !u.dictionary && last_word_dictionary(stream), u.dictionary)) {
        // A gap is a break standing as a word of its own: separator, a, separator, break,
        // separator, b, separator. Without a gap, a and b share a single separator.
        stream.push_back(kTextBreak);
        stream.push_back(kWordSep);
      }
    }
    first = false;
    stream += u.text;
    stream.push_back(kWordSep);
    any_ = true;
  }, wanted_);
}

// Closes the text with a break, so its last word and the next text's first are not neighbours. A
// text without words writes nothing.
void StreamText::end() {
  if (any_) {
    stream_->push_back(kTextBreak);
    stream_->push_back(kWordSep);
  }
}

// Folds into a string of its own first, so a text over the limit returns false with the stream
// untouched.
bool append_text(std::string& stream, TextKind kind, std::string_view text, const DictionaryLetters* wanted) {
  std::string folded;
  folded.reserve(text.size());
  if (!fold_text_into(text, fold_limit(text.size()), folded)) return false;
  StreamText into(stream, kind, wanted);
  into.add(folded);
  into.end();
  return true;
}

// Visits keys and values in document order, and numbers as written; true, false and null are
// skipped. {"city":"Rome","n":5,"x":true} gives city, Rome, n, 5, x. Text that does not parse is
// visited whole.
bool for_each_json_text(std::string_view text, JsonTextVisit visit, void* context) {
  if (!looks_like_json(text)) return visit(context, text);
  auto parsed = parse_json(text);
  if (!parsed.ok()) return visit(context, text);
  bool ok = true;
  auto walk = [&](auto& self, const boost::json::value& v) -> void {
    // Once a visit has failed, the loops still running above fall through here without visiting
    // more.
    if (!ok) return;
    if (v.is_object()) {
      for (const auto& member : v.get_object()) {
        ok = ok && visit(context, std::string_view(member.key().data(), member.key().size()));
        self(self, member.value());
      }
    } else if (v.is_array()) {
      for (const auto& element : v.get_array()) self(self, element);
    } else if (v.is_string()) {
      ok = visit(context, std::string_view(v.get_string().data(), v.get_string().size()));
    } else if (v.is_number()) {
      ok = visit(context, write_json(v));
    }
  };
  walk(walk, *parsed);
  return ok;
}

// Each key, string and number goes in as a text of its own, closed by a break. On failure the
// pieces before the failing one stay in the stream; RequestTexts::read then drops it.
bool append_json_text(std::string& stream, TextKind kind, std::string_view text, const DictionaryLetters* wanted) {
  struct Into {
    std::string* stream;
    TextKind kind;
    const DictionaryLetters* wanted;
  } into{&stream, kind, wanted};
  return for_each_json_text(
      text,
      [](void* c, std::string_view t) {
        auto* i = static_cast<Into*>(c);
        return append_text(*i->stream, i->kind, t, i->wanted);
      },
      &into);
}

void add_json_letters(DictionaryLetters& letters, std::string_view text) {
  for_each_json_text(
      text,
      [](void* c, std::string_view t) {
        static_cast<DictionaryLetters*>(c)->add_from(fold_text(t));
        return true;
      },
      &letters);
}

void RequestTexts::read(TextKind kind, std::string_view text, bool json) {
  if (over_bound_) return;
  std::string& stream = canon_[static_cast<size_t>(kind)];
  bytes_[static_cast<size_t>(kind)] += text.size();
  const bool read = json ? append_json_text(stream, kind, text, wanted_) : append_text(stream, kind, text, wanted_);
  if (!read) {
    over_bound_ = true;
    // Swapping with a fresh string gives the memory back, where clear() could keep the capacity.
    for (std::string& c : canon_) std::string().swap(c);
  }
}

void RequestTexts::add(TextKind kind, std::string_view text) { read(kind, text, false); }

void RequestTexts::add_json(TextKind kind, std::string_view text) { read(kind, text, true); }

// Replaces the question's stream and size and leaves the other kinds alone. After a text went over
// the limit, the question stays empty, as read returns at once.
void RequestTexts::set_question(std::string_view question) {
  canon_[static_cast<size_t>(TextKind::Question)].clear();
  bytes_[static_cast<size_t>(TextKind::Question)] = 0;
  add(TextKind::Question, question);
}

RequestTexts RequestTexts::of_request(const RouteRequest& request, const DictionaryLetters* wanted) {
  struct KindTexts {
    RequestTexts* texts;
    TextKind kind;
  };
  RequestTexts texts;
  texts.wanted_ = wanted;
  const RequestProfile profile = RequestProfile::of(request);
  for (size_t k = 0; k < kTextKinds; ++k) {
    KindTexts into{&texts, static_cast<TextKind>(k)};
    for_each_text(
        request, profile, into.kind,
        [](void* c, std::string_view text, bool json) {
          auto* t = static_cast<KindTexts*>(c);
          t->texts->read(t->kind, text, json);
          return !t->texts->over_bound_;
        },
        &into);
  }
  // The sizes a requester's are measured by, from the request as given.
  if (!texts.over_bound_) texts.bytes_ = profile.bytes;
  // The set belongs to the caller and may be gone later. A question set afterwards is read with no
  // set given.
  texts.wanted_ = nullptr;
  return texts;
}

// Takes its arguments by reference, so the request and the wanted set must live until the
// coroutine has finished.
boost::asio::awaitable<RequestTexts> await_request_texts(const RouteRequest& request,
                                                         const DictionaryLetters* wanted) {
  const RequestProfile profile = RequestProfile::of(request);
  uint64_t work = profile.read_work();
  // At or above the pool bound the choice needs no closer count, and far below it the texts are
  // not scanned either.
  if (work < kReadOnPoolFrom && work >= kReadOnPoolFrom / kDictionaryByteWork) {
    // Near the bound, what the sizes do not tell: a byte other than ASCII
    // costs several (util/work_estimate.hpp).
    struct Tally {
      uint64_t work;
      // No set given counts as splitting by dictionary; an empty set counts as no splitting.
      bool split;
    } tally{work, wanted == nullptr || !wanted->empty()};
    for (size_t k = 0; k < kTextKinds; ++k) {
      for_each_text(
          request, profile, static_cast<TextKind>(k),
          [](void* c, std::string_view text, bool) {
            auto* t = static_cast<Tally*>(c);
            // The units beyond the bytes the profile counted.
            WorkCounts counts = count_text(text, t->split);
            // The profile's work already includes the plain bytes; left in, they would be counted
            // twice.
            counts.bytes = 0;
            t->work += text_units(counts);
            return true;
          },
          &tally);
    }
    work = tally.work;
  }
  if (!runs_on_pool(WorkStep::ReadTexts, WorkCounts{.bytes = work})) {
    co_return RequestTexts::of_request(request, wanted);
  }
  // Capturing by reference holds because the coroutine's frame stays alive, suspended, until the
  // pool has finished.
  auto read = [&] { return RequestTexts::of_request(request, wanted); };
  co_return co_await run_blocking(read);
}

}  // namespace zelph
