/*
 * Defines a global Router, a separate type from the zelph::Router that hooks.hpp declares.
 */
#pragma once
#include "learn/hooks.hpp"
class Router {};
