#pragma once
#include "util/text.hpp"
// Filled by the router (class Router; in router/router.hpp).
struct RouterOptions;
class RouterOptionsView;
template <class Router>
void visit(Router& r);
int RouterCount = 0;
