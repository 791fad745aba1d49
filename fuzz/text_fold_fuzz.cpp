// What the learned road reads of a request: folding, a piece at a time and
// whole, and the run check, read in small pieces and whole, against the
// runs the learner keeps from the same request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_message.hpp"
#include "api/route_request.hpp"
#include "fuzz/fuzz_support.hpp"
#include "learn/context_runs.hpp"
#include "learn/dictionary_letters.hpp"
#include "learn/request_texts.hpp"
#include "learn/run_check.hpp"
#include "learn/run_index.hpp"
#include "learn/text_fold.hpp"
#include "util/text.hpp"

namespace zelph::fuzz {
namespace {

// The barrier folding puts before a long run of combining marks: never left
// in what it gives.
constexpr std::string_view kFoldBarrier = "\xEF\xB7\x90";

// Folds `text` cut where fold_cut allows, at places picked by `steps`, under
// the bound of the whole text. False once the bound is passed.
bool fold_in_pieces(std::string_view text, std::string_view steps, std::string& out) {
  const size_t limit = fold_limit(text.size());
  size_t at = 0;
  size_t step = 0;
  while (at < text.size()) {
    const size_t ahead = 1 + (steps.empty() ? 0 : static_cast<unsigned char>(steps[step++ % steps.size()]) % 32);
    const size_t cut = fold_cut(text, at + ahead);
    ZELPHGW_FUZZ_CHECK(cut > at && cut <= text.size());
    if (!fold_text_into(text.substr(at, cut - at), limit - out.size(), out)) return false;
    at = cut;
  }
  return true;
}

ContextRunList runs_of(std::string_view lines) {
  ContextRunList runs;
  size_t n = 0;
  while (!lines.empty() && runs.size() < 8) {
    const size_t end = lines.find('\n');
    // Kept as a route keeps a run read from a file: written as its folded words.
    std::string text = written_run_text(folded_pattern(lines.substr(0, end)));
    if (!text.empty()) runs.push_back(ContextRun{n++ % 2 == 0 ? TextKind::System : TextKind::User, std::move(text)});
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  return runs;
}

}  // namespace

// Input: system text, user, template (read as runs too, a line each), cut
// steps; apart by U+001F.
void fuzz_text_fold(const uint8_t* data, size_t size) {
  const auto [system, user, tmpl, steps] = split_parts<4>(as_text(data, size));

  // Folding a piece at a time gives what folding whole gives, valid UTF-8
  // without the barrier.
  for (std::string_view text : {system, user}) {
    std::string whole;
    const bool whole_fits = fold_text_into(text, fold_limit(text.size()), whole);
    ZELPHGW_FUZZ_CHECK(whole_fits);
    ZELPHGW_FUZZ_CHECK(is_valid_utf8(whole));
    ZELPHGW_FUZZ_CHECK(whole.find(kFoldBarrier) == std::string::npos);
    std::string pieces;
    ZELPHGW_FUZZ_CHECK(fold_in_pieces(text, steps, pieces));
    ZELPHGW_FUZZ_CHECK(pieces == whole);
  }

  RouteRequest request;
  request.messages.push_back(ChatMessage{"system", std::string(system), {}, std::nullopt});
  request.messages.push_back(ChatMessage::user("weather in Paris?"));
  request.user = std::string(user);
  const RequestProfile profile = RequestProfile::of(request);

  // A check read in small pieces answers as one read whole.
  ContextRunList lines = runs_of(tmpl);
  if (!lines.empty()) {
    const ContextRuns runs(std::move(lines));
    const size_t first = steps.empty() ? 1 : 1 + static_cast<unsigned char>(steps[0]) % 64;
    const bool in_pieces = request_writes(request, profile, runs, ReadPieces{.first = first, .most = 2 * first});
    const bool whole = request_writes(request, profile, runs, ReadPieces{.first = size_t{1} << 30, .most = size_t{1} << 30});
    ZELPHGW_FUZZ_CHECK(in_pieces == whole);
  }

  // The learner's own request meets every run it keeps from it.
  DictionaryLetters wanted;
  add_json_letters(wanted, R"({"city":"Paris"})");
  wanted.add_from(fold_text(tmpl));
  const RequestTexts texts = RequestTexts::of_request(request, &wanted);
  if (!texts.complete()) return;
  const ContextRuns kept = find_context_runs(template_literal_pieces(tmpl), texts);
  for (const ContextRun& run : kept) ZELPHGW_FUZZ_CHECK(request_writes(request, {run}));
}

}  // namespace zelph::fuzz
