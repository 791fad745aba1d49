// The version of the comparison that finds the context runs a route keeps
// (which words of a template or a call's constants the learner's texts
// wrote, learn/context_runs.hpp): how texts are normalised and split into
// words, and how a run is met. Runs are stored with the version that
// computed them; runs of another version, or of none (files of earlier
// gateways), are not trusted: what they guarded waits for a turn, which
// computes them again. Whoever changes that comparison bumps this number.
#pragma once

#include <cstdint>

namespace zelph {

inline constexpr uint64_t kContextRunsVersion = 1;

}  // namespace zelph
