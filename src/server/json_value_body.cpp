/*
 * Checks the body before parsing it, so a rejection from the check is returned without the JSON
 * reader running.
 */
#include "server/json_value_body.hpp"

#include <boost/json/storage_ptr.hpp>

#include "util/block_arena.hpp"
#include "util/json_record.hpp"

namespace zelph {

std::variant<boost::json::value, BodyRejection> extract_json_value(const std::optional<std::string>& content_type,
                                                                   const CollectedBody& body) {
  auto checked = check_json_body(content_type, body);
  if (auto* rejection = std::get_if<BodyRejection>(&checked)) return std::move(*rejection);
  const std::string_view text = std::get<std::string_view>(checked);
  boost::json::storage_ptr storage;
  // Below 1048576 bytes the storage stays on the default memory resource. The arena is
  // reference-counted through storage_ptr, so the returned value keeps it alive after this local
  // goes.
  if (text.size() >= kArenaBodyBytes) storage = boost::json::make_shared_resource<BlockArena>();
  JsonReader r(text, request_body_reader_options());
  auto v = read_whole(r, [&storage](JsonReader& rr) { return rr.read_value(storage); });
  if (!v.ok()) return json_read_rejection(r.failure());
  return std::move(v).value();
}

}  // namespace zelph
