// What the planner model is sent: the system text that lists the catalog and
// the JSON schema its reply must follow. Built from the catalog alone, so the
// same for every question. Pure; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "config/catalog.hpp"

namespace zelph {

// The fixed instruction text the system text starts with (475 bytes, ending
// in "Operations:" and a line feed).
extern const std::string_view kPlannerPromptHeader;

// The header, then one line per operation ("- name: description") followed
// by one line per parameter in name order; short enum lists (at most 40
// values) show their values and aliases. Texts are written as stored.
std::string build_planner_prompt(const std::vector<PlanOperation>& operations);

// The strict JSON schema of a reply: {"plan": one branch per operation, in
// catalog order, then the UNSUPPORTED branch}. Every parameter is required
// (optional ones may be null); enum lists of at most 500 values are carried.
boost::json::value build_plan_schema(const std::vector<PlanOperation>& operations);

}  // namespace zelph
