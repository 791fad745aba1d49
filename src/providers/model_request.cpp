/*
 * Adds up what the request's texts, messages and tools will take when written, then asks the
 * shared work rule about the total; absent optional parts add nothing.
 */
#include "providers/model_request.hpp"

#include "util/json_write.hpp"
#include "util/work_estimate.hpp"

namespace zelph {

bool body_written_on_pool(const ModelRequest& request) {
  WorkCounts counts;
  if (request.stable_system) count_written(*request.stable_system, counts);
  if (request.system) count_written(*request.system, counts);
  if (request.response_format) count_written(*request.response_format, counts);
  count_written(request.messages, request.tools, counts);
  return runs_on_pool(WorkStep::ReadBody, counts);
}

}  // namespace zelph
