/*
 * Declares settle inside zelph, where a reference lets Router stay incomplete.
 */
#pragma once
#include "util/text.hpp"
namespace zelph {
class Router;
void settle(Router& router);
}  // namespace zelph
