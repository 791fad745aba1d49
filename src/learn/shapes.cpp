#include "learn/shapes.hpp"

namespace zelph {

std::vector<Slot> scan_slots(std::string_view, const std::vector<std::string>&) { return {}; }

std::string shape_of(std::string_view text, const std::vector<Slot>&) { return std::string(text); }

}  // namespace zelph
