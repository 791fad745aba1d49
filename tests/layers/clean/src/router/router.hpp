/*
 * Defines an empty Router at global scope, after including learn/memory.hpp.
 */
#pragma once
#include "learn/memory.hpp"
class Router {};
