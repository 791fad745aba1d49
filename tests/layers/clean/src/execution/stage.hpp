/*
 * Declares run_stage against a Router known only by name, enough for a reference.
 */
#pragma once
#include "learn/memory.hpp"
class Router;
void run_stage(Router& router);
