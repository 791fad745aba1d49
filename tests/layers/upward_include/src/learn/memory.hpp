#pragma once
#include "router/router.hpp"
