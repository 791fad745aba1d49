// The start-up checks on a parsed `Config`: cross-references between
// sections and the rules the record reader cannot express. Pure; run once by
// the loading sequence, callable from any thread.
#pragma once

#include "config/config.hpp"
#include "util/error.hpp"

namespace zelph {

// Tests `config` and returns success, or the first failing check as one error
// without causes. The checks run in a fixed order and stop at the first
// failure:
//   1. "config has no models"
//   2. "confidence.verifier '{}' is not a configured model"
//   3. per rule, in order: "rule {} has neither keywords nor a pattern",
//      "rule {} sets neither intent, tier nor respond_with_tool",
//      "rule {} pattern: {}" (the regex engine's compile error)
//   4. with a planner section, enabled or not:
//      "planner.model '{}' is not a configured model"; then per inline
//      operation "planner operation needs a name other than UNSUPPORTED", and
//      per parameter in byte order of the names "planner {}.{}: unknown type
//      {}" and "planner {}.{} pattern: {}"
//   5. "decisions.engine external needs decisions.url", then
//      "decisions.min_known_words must be a share from 0 to 1, not {}"
//   6. with `cache.semantic`, cache enabled or not:
//      "cache.semantic.embedding_model '{}' is not a configured model",
//      "cache.semantic.embedding_model '{}' must have kind: embedding"
//   7. per model, in order: "duplicate model name {}",
//      "model {} references unknown provider {}"
// Model look-ups take the first model of that exact name, so they run before
// duplicates are noticed. Patterns are compiled only to test them. Nothing is
// changed.
Result<void> validate_config(const Config& config);

}  // namespace zelph
