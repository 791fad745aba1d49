// The decision training rows: the shadow decisions of a window as JSON
// lines, each pairing the question and the offered choice with the decision
// the request acted on, for training an external decision engine.
// Synchronous: blocks on the store and the file.
#pragma once

#include <cstdint>
#include <string>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// Writes the rows of the shadow traces of the last `since_hours` to `path`
// (write_output_file: replaced in one step, 0600, since the rows quote traced
// questions; an empty file without rows) and returns their number. Fails
// with "no `store` configured" without a store, with the store's error when
// it cannot be read, and with write_output_file's "writing {path}" when the
// file cannot be written; nothing is written on a failure.
Result<uint64_t> export_decision_rows(Router& router, uint64_t since_hours, const std::string& path,
                                      const Clock* clock = nullptr);

}  // namespace zelph
