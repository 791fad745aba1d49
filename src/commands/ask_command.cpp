/*
 * Runs one question through routing and prints the result, with the answer and the status report
 * on separate streams. Context files are read first, on the blocking pool, and join the question
 * in a single request. That request then goes either to the plain route, which returns a whole
 * answer, or to the streamed one, whose events are printed in a loop until the source runs dry or
 * fails.
 */
#include "commands/ask_command.hpp"

#include <fmt/format.h>

#include "api/intent.hpp"
#include "execution/route.hpp"
#include "execution/stream_route.hpp"
#include "router/router.hpp"
#include "util/async.hpp"
#include "util/os_error.hpp"
#include "util/log.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// The log is flushed only when the target is stdout itself; another file handed in as the answer
// stream gets the text alone. Nothing is flushed after the write, so callers do that where the
// timing matters.
void put(std::FILE* f, std::string_view text) {
  if (f == stdout) log::flush();  // the log lines so far come first
  std::fwrite(text.data(), 1, text.size(), f);
}

// A context file is read up to this: far beyond what a model's context
// holds, and no `ask --context /dev/zero` fills the memory.
constexpr size_t kMaxContextFileBytes = 64 * 1024 * 1024;

// Reads every context file, in order, on the blocking pool.
asio::awaitable<Result<std::vector<Chunk>>> read_context(const std::vector<std::string>& files) {
  // The list is captured by copy, so the job on the pool works on its own names.
  auto read = [files] () -> Result<std::vector<Chunk>> {
    std::vector<Chunk> chunks;
    for (const std::string& name : files) {
      Result<std::string> text = read_text_file(name, kMaxContextFileBytes, nullptr, FileKinds::Any);
      // The first file that fails ends the read, and the chunks gathered so far are dropped with
      // it.
      if (!text.ok()) return std::move(text).error();
      // The file's name becomes the passage's source; there is no score, as no retriever ranked
      // it.
      chunks.push_back(Chunk{std::move(text).value(), std::nullopt, name});
    }
    return chunks;
  };
  co_return co_await run_blocking(read);
}

}  // namespace

asio::awaitable<Result<void>> run_ask(std::shared_ptr<Router> router, cli::Ask args, AskOutput output) {
  Result<std::vector<Chunk>> context = co_await read_context(args.context);
  if (!context.ok()) co_return std::move(context).error();

  RouteRequest request;
  request.messages.push_back(ChatMessage::user(args.question));
  request.context = std::move(context).value();
  request.tags = args.tags;
  request.prompt = args.prompt;

  if (!args.stream) {
    Result<RouteResult> result = co_await route_request(router, std::move(request));
    if (!result.ok()) co_return std::move(result).error();
    const RouteResult& r = result.value();
    put(output.out, r.answer);
    put(output.out, "\n");
    std::fflush(output.out);
    // The cost is rounded to five decimals, so 0.000123 prints as 0.00012.
    put(output.err, fmt::format("\n[zelphgw] model={} tier={} cost=${:.5f} attempts={}\n", r.served_by,
                                tier_name(r.decision.target_tier), r.usage.cost_usd, r.attempts.size()));
    std::fflush(output.err);
    co_return Result<void>{};
  }

  Result<StreamedRoute> opened = co_await route_stream(router, std::move(request));
  if (!opened.ok()) co_return std::move(opened).error();
  // A reference into `opened`, which must therefore outlive the loop that pulls events from it.
  StreamedRoute& route = opened.value();
  put(output.err, fmt::format("[zelphgw] streaming from {} ({})\n", route.served_by, route.model));
  std::fflush(output.err);
  while (std::optional<ProviderResult<StreamEvent>> item = co_await route.events->next()) {
    if (!item->ok()) {
      // Pushes out the part of the answer already received before the command ends with the error;
      // the closing newline is left out in this case.
      std::fflush(output.out);
      co_return item->error().to_error();
    }
    const StreamEvent& event = item->value();
    if (const auto* text = std::get_if<TextDelta>(&event)) {
      put(output.out, text->text);
      // Flushed piece by piece, or the text would sit in the stream's buffer instead of appearing
      // as it arrives.
      std::fflush(output.out);
    } else if (const auto* start = std::get_if<ToolCallStart>(&event)) {
      put(output.err, fmt::format("\n[tool call {}] ", start->name));
      std::fflush(output.err);
    } else if (const auto* args_piece = std::get_if<ToolCallArgs>(&event)) {
      // Arguments come in fragments and are written without a separator, so they join up behind
      // the tool's name.
      put(output.err, args_piece->delta);
      std::fflush(output.err);
    } else if (const auto* done = std::get_if<StreamDone>(&event)) {
      put(output.err, fmt::format("\n[zelphgw] tokens in={} out={}\n", done->input_tokens, done->output_tokens));
      std::fflush(output.err);
    }
  }
  put(output.out, "\n");
  std::fflush(output.out);
  co_return Result<void>{};
}

}  // namespace zelph
