#pragma once
#include "main/cli.hpp"
