/*
 * Checks a parsed configuration and returns the first problem found as an error. validate_config
 * tests cross-references and ranges itself and passes the rules and the planner section to
 * helpers, both of which try out regular expressions through pattern_error. ZELPH_TRY hands a
 * helper's error straight to the caller.
 */
#include "config/validate.hpp"

#include "util/regex.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelph {

namespace {

// The engine's compile error for `pattern`, or none when it compiles. The
// options match how the router compiles patterns, so a pattern accepted here
// is accepted there; errors go to the caller, not to stderr.
std::optional<std::string> pattern_error(const std::string& pattern) {
  auto re = compile_pattern(pattern);
  if (re.ok()) return std::nullopt;
  return re.error().message();
}

// Names match exactly, including case: "Integer" is refused.
bool is_param_type(std::string_view type) {
  return type == "string" || type == "number" || type == "integer" || type == "boolean" || type == "enum";
}

Result<void> validate_rules(const std::vector<Rule>& rules) {
  for (const Rule& rule : rules) {
    // Only an absent pattern counts as missing; one given as empty text passes this test and goes
    // on to be compiled.
    if (rule.any.empty() && !rule.pattern) {
      return Error(fmt::format("rule {} has neither keywords nor a pattern", rule.name));
    }
    if (!rule.intent && !rule.tier && !rule.respond_with_tool) {
      return Error(fmt::format("rule {} sets neither intent, tier nor respond_with_tool", rule.name));
    }
    if (rule.pattern) {
      if (auto err = pattern_error(*rule.pattern)) return Error(fmt::format("rule {} pattern: {}", rule.name, *err));
    }
  }
  return {};
}

Result<void> validate_planner(const Config& config, const PlannerConfig& planner) {
  if (find_model(config, planner.model) == nullptr) {
    return Error(fmt::format("planner.model '{}' is not a configured model", planner.model));
  }
  for (const PlanOperation& op : planner.operations) {
    // UNSUPPORTED is reserved: the operation decision uses it as the label for "none of these", so
    // an operation of that name could not be told apart from a refusal.
    if (op.name.empty() || op.name == "UNSUPPORTED") {
      return Error("planner operation needs a name other than UNSUPPORTED");
    }
    // `params` is a std::map over std::string: its order is byte order.
    for (const auto& [param_name, param] : op.params) {
      if (!is_param_type(param.type)) {
        return Error(fmt::format("planner {}.{}: unknown type {}", op.name, param_name, param.type));
      }
      // Tested whatever the parameter's type, so a pattern on a number must compile as well.
      if (param.pattern) {
        if (auto err = pattern_error(*param.pattern)) {
          return Error(fmt::format("planner {}.{} pattern: {}", op.name, param_name, *err));
        }
      }
    }
  }
  return {};
}

}  // namespace

Result<void> validate_config(const Config& config) {
  if (config.models.empty()) return Error("config has no models");

  if (const auto& verifier = config.routing.confidence.verifier) {
    if (find_model(config, *verifier) == nullptr) {
      return Error(fmt::format("confidence.verifier '{}' is not a configured model", *verifier));
    }
  }

  ZELPH_TRY(validate_rules(config.routing.rules));

  if (config.planner) ZELPH_TRY(validate_planner(config, *config.planner));

  // Only a missing url fails, and only for the external engine.
  if (config.decisions && config.decisions->engine == DecisionEngineKind::External && !config.decisions->url) {
    return Error("decisions.engine external needs decisions.url");
  }
  // A share above 1 would refuse every native decision, one below 0 accept
  // any; the reader takes any float, so the range is checked here.
  if (config.decisions) {
    const double share = config.decisions->min_known_words;
    // Negating the whole range test makes NaN fail too, since comparisons with NaN are false;
    // share < 0 || share > 1 would let it through.
    if (!(share >= 0.0 && share <= 1.0)) {
      return Error(fmt::format("decisions.min_known_words must be a share from 0 to 1, not {}", share));
    }
  }

  if (const auto& semantic = config.cache.semantic) {
    const ModelConfig* model = find_model(config, semantic->embedding_model);
    if (model == nullptr) {
      return Error(
          fmt::format("cache.semantic.embedding_model '{}' is not a configured model", semantic->embedding_model));
    }
    if (model->kind == ModelKind::Chat) {
      return Error(
          fmt::format("cache.semantic.embedding_model '{}' must have kind: embedding", semantic->embedding_model));
    }
  }

  // The set views the names inside config.models, which stays unchanged during the loop, so no
  // strings are copied.
  std::set<std::string_view> seen;
  for (const ModelConfig& m : config.models) {
    // insert reports false for a name already present, so a repeated name is reported at its later
    // entry, before that entry's provider is looked up.
    if (!seen.insert(m.name).second) return Error(fmt::format("duplicate model name {}", m.name));
    if (config.providers.find(m.provider) == config.providers.end()) {
      return Error(fmt::format("model {} references unknown provider {}", m.name, m.provider));
    }
  }
  return {};
}

}  // namespace zelph
