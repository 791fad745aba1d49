// The JSON body extraction shared by the request-body readers of the HTTP
// API: the content-type test, body collection under the server's size
// limit, the rejections with their statuses and texts, and where a body is
// read (read_collected_body). The HTTP server calls them from the request's
// task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "util/async.hpp"
#include "util/json_reader.hpp"
#include "util/work_estimate.hpp"

namespace zelph {

// A request the body reader refuses, answered before the handler runs with
// `status` and `text` in the server's JSON error body.
struct BodyRejection {
  int status = 400;
  std::string text;
  // The request parameter at fault: the path of a value of the wrong shape
  // or of a missing field ("messages", "zelphgw.context[0]"); absent for a
  // body that is not read at all or not JSON.
  std::optional<std::string> param = std::nullopt;
  // Refused for what the request holds, so never worth sending again as it
  // is (a count over its limit), as the conversion's refusals are.
  bool final = false;
  bool operator==(const BodyRejection&) const = default;
};

// Stops a body's read at the first element of a list past its count: the
// body is refused as the conversion refuses it ("too many {what} (max
// {most})", naming `param` when the conversion does), and the rest is not
// read. The body readers answer the recorded refusal in place of the read's
// failure.
struct CountGuard {
  std::optional<BodyRejection> refused;

  // Before the element at `index` of the list.
  Result<void> element(JsonReader& r, size_t index, std::string_view what, size_t most,
                       std::optional<std::string_view> param) {
    if (index < most) return {};
    refused = BodyRejection{400, "too many " + std::string(what) + " (max " + std::to_string(most) + ")",
                            param ? std::optional<std::string>(std::string(*param)) : std::nullopt, true};
    return r.data_error(refused->text);
  }
};

// The body as the server collected it.
// More bytes arrived than the limit (server.max_body_mb) allows.
struct BodyOverLimit {
  size_t limit = 0;  // the limit in bytes; 0 when not known
};
struct BodyReceiveFailed {
  std::string message;  // the transport's failure text
  // 408 when the client stopped sending the body; 400 for any other failure.
  uint16_t status = 400;
};
using CollectedBody = std::variant<std::string, BodyOverLimit, BodyReceiveFailed>;
// The bytes of a collected body's text; 0 for a body that was refused.
inline size_t collected_bytes(const CollectedBody& body) {
  const std::string* text = std::get_if<std::string>(&body);
  return text != nullptr ? text->size() : 0;
}
// Whether a body is read into a request (parsed and converted) on the
// blocking pool rather than on a network thread: by the one estimate of a
// step's work (util/work_estimate.hpp) from its bytes, escapes, values and
// bytes outside ASCII, counted until they decide. `also` adds a step that
// reads the same body's texts word by word in the same place (the analysis
// of /v1/route).
bool body_read_on_pool(const CollectedBody& body, bool also_read_texts = false);

// Reads a collected body with `read` (its parse and conversion, and with
// `also_read_texts` what reads its texts) where body_read_on_pool says: on
// the blocking pool, or on the calling thread. `read` and what it refers to
// must outlive the call.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> read_collected_body(const CollectedBody& body, F& read,
                                                                    bool also_read_texts = false) {
  co_return co_await run_placed(body_read_on_pool(body, also_read_texts), read);
}

// Collects a body chunk by chunk and stops at the limit: a body of exactly
// `limit` bytes is kept, one byte more makes it over the limit and drops
// what was held. One per request; not shared between threads.
class BodyBuffer {
 public:
  // With the length the request declares (within the limit), room for it
  // is made at once: a body of tens of megabytes is then never copied into
  // a larger buffer on the way, which would hold it twice for a moment.
  explicit BodyBuffer(size_t limit, std::optional<uint64_t> declared = std::nullopt) : limit_(limit) {
    if (declared && *declared <= limit_) make_room(static_cast<size_t>(*declared));
  }
  // Appends a chunk; false once the body is over the limit (the caller
  // stops reading then).
  bool append(std::string_view chunk);
  // Records a receive failure (answered with `status`); later chunks are
  // ignored.
  void fail(std::string message, uint16_t status = 400);
  bool over_limit() const { return over_; }
  // The outcome; the buffer is left empty.
  CollectedBody take();

 private:
  // Room for `bytes` in all; a buffer of megabytes is offered huge pages
  // (util/mapped_pages.hpp), as it is filled where the body is received.
  void make_room(size_t bytes);

  size_t limit_;
  std::string data_;
  bool over_ = false;
  std::optional<std::string> failure_;
  uint16_t failure_status_ = 400;
};

// The server's body-size limit in bytes: `max_body_mb` MiB, 0 counting as 1;
// a product beyond what size_t holds gives its maximum (no wrap).
size_t body_limit_bytes(uint64_t max_body_mb);

// True when the Content-Type value is printable ASCII (blank to tilde) and
// tabs and names application/json or application/*+json, letter case
// ignored, parameters allowed.
bool is_json_content_type(std::string_view value);

// The checks before JSON reading, in order: content type (415), then the
// collected body (413 when over the limit, the failure's status, 400 or 408,
// with its text).
// Returns the body text when both pass.
std::variant<std::string_view, BodyRejection> check_json_body(const std::optional<std::string>& content_type,
                                                              const CollectedBody& body);

// The rejection for a failed JSON read: 400 for syntax errors and premature
// end, 422 for data errors, the detail with path and position; a data error
// names its parameter.
BodyRejection json_read_rejection(const JsonFailure& failure);

// Options of a request-body reader: whatever follows the top-level value is
// not examined, positions on every message.
JsonReaderOptions request_body_reader_options();

}  // namespace zelph
