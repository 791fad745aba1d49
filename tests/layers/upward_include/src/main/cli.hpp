#pragma once
#include "commands/warm.hpp"
