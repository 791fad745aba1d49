#include "config/planner.hpp"

// The planner records are plain values read through their RecordTraits; this
// unit exists so the header is compiled on its own.
