// Headers every test translation unit parses; compiled once as a precompiled header.
#pragma once

#include "pch_core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
