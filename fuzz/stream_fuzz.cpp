// Streams: server-sent events from upstreams and their three decoders, the two
// event-stream encoders towards clients, and HTTP/2 frames from a client.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "providers/anthropic_decode.hpp"
#include "providers/openai_stream.hpp"
#include "providers/sse_decoder.hpp"
#include "server/chat_stream.hpp"
#include "server/h2_session.hpp"
#include "server/http.hpp"
#include "server/listener.hpp"
#include "server/responses_stream.hpp"
#include "util/json_reader.hpp"

namespace zelph::fuzz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Decoded {
  std::vector<std::string> payloads;
  std::string failure;
};

// Feeds `body` in pieces whose sizes cycle through `sizes` (0: whole body).
Decoded decode_sse(std::string_view body, const std::vector<size_t>& sizes) {
  SseLineDecoder decoder(SseLimits{.line = 512, .event = 2048});
  std::deque<std::string> out;
  Decoded d;
  size_t turn = 0;
  while (!body.empty()) {
    size_t n = sizes.empty() ? body.size() : sizes[turn++ % sizes.size()];
    n = std::min(n, body.size());
    const bool ok = decoder.feed(body.substr(0, n), out);
    body.remove_prefix(n);
    if (!ok) break;
  }
  d.payloads.assign(out.begin(), out.end());
  d.failure = decoder.failure();
  return d;
}

std::string describe(const ProviderResult<StreamEvent>& item) {
  if (!item.ok()) return "error " + item.error().debug();
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TextDelta>) return "text " + e.text;
        if constexpr (std::is_same_v<E, ToolCallStart>) return "start " + std::to_string(e.index) + e.id + "/" + e.name;
        if constexpr (std::is_same_v<E, ToolCallArgs>) return "args " + std::to_string(e.index) + e.delta;
        if constexpr (std::is_same_v<E, StreamDone>)
          return "done " + std::to_string(e.input_tokens) + "/" + std::to_string(e.output_tokens);
      },
      item.value());
}

std::vector<std::string> decode_items(const std::vector<std::string>& payloads) {
  std::vector<std::string> out;
  ChatCompletionsMachine chat;
  ResponsesMachine responses;
  MessagesDecoder messages;
  std::deque<StreamItem> items;
  for (const std::string& p : payloads) {
    chat.payload(p, items);
    responses.payload(p, items);
    if (auto item = messages.payload(p)) items.push_back(std::move(*item));
    for (const StreamItem& i : items) out.push_back(describe(i));
    items.clear();
  }
  return out;
}

// Provider stream items drawn from the input's bytes.
class ItemSource {
 public:
  explicit ItemSource(std::string_view bytes) : bytes_(bytes) {}

  std::optional<ProviderResult<StreamEvent>> take() {
    if (bytes_.empty()) return std::nullopt;
    const unsigned op = static_cast<unsigned char>(bytes_[0]) % 5;
    bytes_.remove_prefix(1);
    switch (op) {
      case 0:
        return ProviderResult<StreamEvent>(StreamEvent(TextDelta{text()}));
      case 1: {
        const uint64_t index = number();
        std::string id = text();
        return ProviderResult<StreamEvent>(StreamEvent(ToolCallStart{index, std::move(id), text()}));
      }
      case 2: {
        const uint64_t index = number();
        return ProviderResult<StreamEvent>(StreamEvent(ToolCallArgs{index, text()}));
      }
      case 3:
        return ProviderResult<StreamEvent>(
            StreamEvent(StreamDone{static_cast<uint32_t>(number()), static_cast<uint32_t>(number()),
                                   static_cast<StopReason>(number() % 4)}));
      default:
        return ProviderResult<StreamEvent>(ProviderError(ProviderError::Kind::Transport, text()));
    }
  }

 private:
  std::string text() {
    const size_t n = std::min<size_t>(bytes_.empty() ? 0 : static_cast<unsigned char>(bytes_[0]) % 24, bytes_.size());
    if (!bytes_.empty()) bytes_.remove_prefix(1);
    const size_t k = std::min(n, bytes_.size());
    std::string s(bytes_.substr(0, k));
    bytes_.remove_prefix(k);
    return s;
  }
  uint64_t number() {
    if (bytes_.empty()) return 0;
    const uint64_t v = static_cast<unsigned char>(bytes_[0]);
    bytes_.remove_prefix(1);
    return v == 255 ? UINT64_MAX : v % 4;
  }
  std::string_view bytes_;
};

// The events an answer sends, in the relay's order: the prologue, the events
// of each item until the items end or the answer fails, the end events. The
// relay itself (its waits, races and deadline) has tests of its own; driving
// the encoder directly keeps each input to the encoding work alone.
std::vector<std::string> encode_all(EventEncoder& encoder, std::string_view bytes) {
  std::vector<std::string> pieces = encoder.prologue();
  ItemSource items(bytes);
  while (!encoder.finished()) {
    auto item = items.take();
    if (!item) break;
    for (std::string& e : encoder.item(*item)) pieces.push_back(std::move(e));
  }
  for (std::string& e : encoder.end()) pieces.push_back(std::move(e));
  return pieces;
}

// Every piece is whole events: "event:" and "data:" lines, each event ended by
// an empty line; every data line but "[DONE]" is one JSON value.
void check_events(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    ZELPHGW_FUZZ_CHECK(piece.size() >= 2 && piece.ends_with("\n\n"));
    std::string_view rest(piece);
    rest.remove_suffix(1);
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      ZELPHGW_FUZZ_CHECK(eol != std::string_view::npos);
      const std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 1);
      ZELPHGW_FUZZ_CHECK(line.find('\r') == std::string_view::npos);
      if (line.empty() || line.starts_with("event: ")) continue;
      ZELPHGW_FUZZ_CHECK(line.starts_with("data: "));
      const std::string_view payload = line.substr(6);
      if (payload == "[DONE]") continue;
      JsonReader r(payload);
      ZELPHGW_FUZZ_CHECK(r.skip_value().ok() && r.finish().ok());
    }
  }
}

}  // namespace

// The body cut anywhere gives the same payloads, the same failure and so the
// same items from each decoder.
void fuzz_sse_streams(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::vector<size_t> sizes{1u + data[0] % 7, 1, 13, 2};
  const auto body = as_text(data + 1, size - 1);
  const Decoded whole = decode_sse(body, {});
  const Decoded cut = decode_sse(body, sizes);
  const Decoded bytes = decode_sse(body, {1});
  ZELPHGW_FUZZ_CHECK(whole.payloads == cut.payloads && whole.failure == cut.failure);
  ZELPHGW_FUZZ_CHECK(whole.payloads == bytes.payloads && whole.failure == bytes.failure);
  (void)decode_items(whole.payloads);
}

// Every input byte becomes a few hundred bytes of events (each item a whole
// chunk with its id, model and indices), all built and then read back as
// JSON: a hundred items already reach every state of both encoders, so longer
// inputs are passed over rather than costing milliseconds each. The input's
// length picks whether the Chat Completions usage comes in a chunk of its own.
constexpr size_t kEncoderInputMax = 512;

void fuzz_event_encoders(const uint8_t* data, size_t size) {
  if (size > kEncoderInputMax) return;
  const auto bytes = as_text(data, size);
  const auto chat =
      chat_event_encoder(ChunkContext{"chatcmpl-0", "m", 1}, boost::json::object{{"k", "v"}}, size % 2 == 1);
  check_events(encode_all(*chat, bytes));
  const auto responses =
      responses_event_encoder("resp_0", "m", ResponsesEcho{}, boost::json::object{{"k", "v"}},
                              [] { return uint64_t{1}; });
  check_events(encode_all(*responses, bytes));
}

namespace {

struct H2Rig {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor{ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<const HttpHandler> handler = std::make_shared<const HttpHandler>(
      [](HttpRequest& req) -> asio::awaitable<HttpResponse> {
        auto body = co_await req.body();
        (void)body;
        co_return text_response(200, "text/plain", "ok");
      });
};

asio::awaitable<void> drain(asio::ip::tcp::socket& client, bool& done) {
  std::string sink(4096, '\0');
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  done = true;
}

asio::awaitable<void> serve(std::shared_ptr<Http2Session> session, std::string received, bool& done) {
  co_await session->run(std::move(received));
  done = true;
}

}  // namespace

// The bytes after a valid preface, as one client sends them and then stops
// sending: the session ends, whatever the frames were, and closes the socket.
void fuzz_h2_session(const uint8_t* data, size_t size) {
  static H2Rig rig;
  asio::io_context& ioc = rig.ioc;
  asio::ip::tcp::socket client(ioc);
  asio::ip::tcp::socket server(asio::make_strand(ioc));
  // Through the io_context: a blocking connect or accept would fail with
  // EINTR when one of the fuzzer's timer signals lands in it.
  boost::system::error_code connect_ec = asio::error::would_block, accept_ec = asio::error::would_block;
  client.async_connect(rig.acceptor.local_endpoint(), [&](boost::system::error_code ec) { connect_ec = ec; });
  rig.acceptor.async_accept(server, [&](boost::system::error_code ec) { accept_ec = ec; });
  ioc.restart();
  while (connect_ec == asio::error::would_block || accept_ec == asio::error::would_block) ioc.run_one();
  if (connect_ec || accept_ec) throw boost::system::system_error(connect_ec ? connect_ec : accept_ec);
  client.shutdown(asio::ip::tcp::socket::shutdown_send);
  HttpServerOptions options;
  options.limits.http2_idle_timeout = 1s;
  options.limits.body_timeout = 1s;
  options.limits.send_timeout = 1s;
  auto session = std::make_shared<Http2Session>(server, rig.handler, options);
  std::string received(kHttp2Preface);
  received.append(as_text(data, size));
  bool served = false;
  bool drained = false;
  asio::co_spawn(ioc, serve(session, std::move(received), served), asio::detached);
  asio::co_spawn(ioc, drain(client, drained), asio::detached);
  ioc.restart();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!(served && drained) && std::chrono::steady_clock::now() < until) ioc.run_one_for(100ms);
  ZELPHGW_FUZZ_CHECK(served && drained);
  session.reset();
  ioc.poll();
}

}  // namespace zelph::fuzz
