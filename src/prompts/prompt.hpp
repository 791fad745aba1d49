// Prompt records (`PromptMeta`, `Prompt`, `PromptSet`) and the reading of a
// prompt's YAML metadata and front-matter block. Pure functions over their
// inputs; call from any thread. The loaded set is built once at start and
// only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/intent.hpp"
#include "util/error.hpp"
#include "util/yaml_reader.hpp"

namespace zelph {

// Routing metadata of one prompt. Every key is optional; the default has
// every optional member none, every list empty and `always` false.
struct PromptMeta {
  std::optional<Tier> tier;
  std::optional<Intent> intent;
  std::vector<std::string> tags;
  std::optional<uint64_t> max_latency_ms;
  std::optional<double> max_cost_usd;
  std::optional<std::string> model;  // a configured model's name
  std::vector<std::string> triggers;  // phrases that make it an automatic-selection candidate
  bool always = false;                 // applies to every request
  std::vector<std::string> examples;   // example questions for the skill model
  bool operator==(const PromptMeta&) const = default;
};

// The YAML document that carries a prompt's metadata under the key "zelphgw";
// every other key of the document is ignored.
struct FrontMatter {
  PromptMeta zelphgw;
  bool operator==(const FrontMatter&) const = default;
};

// One loaded prompt: its metadata and the instruction text given to the model.
struct Prompt {
  PromptMeta meta;
  std::string text;
  bool operator==(const Prompt&) const = default;
};

// The loaded prompts. Names are compared exactly, case included; callers must
// not rely on the map's iteration order meaning anything.
struct PromptSet {
  // The default prompt's name (`default` in the configuration).
  std::optional<std::string> default_name;
  std::map<std::string, Prompt> prompts;
  bool operator==(const PromptSet&) const = default;
};

// Reads `text` as one YAML document holding a FrontMatter (an empty text is an
// empty document and gives the default). Fails with the YAML reader's message
// (key path, message, position); never adds context of its own.
Result<FrontMatter> parse_front_matter(std::string_view text);

// The two parts of a text prompt file. Both views point into the text given
// to split_front_matter and live as long as it does.
struct FrontMatterSplit {
  std::optional<std::string_view> front;  // the YAML block, without its fences
  std::string_view body;                  // never starts with a byte-order mark
};

// Splits the text of a txt or md prompt file: leading byte-order marks go;
// then, when the text starts with "---", the line breaks after it are dropped
// and the block runs to the first "\n---", whose remaining line begins the
// body once the line breaks after the fence, and then any byte-order marks,
// are dropped. Without a closing fence there is no front matter and the body
// is the whole text.
FrontMatterSplit split_front_matter(std::string_view text);

// The instruction text of a YAML prompt file: the file text, unchanged and
// unescaped, wrapped in an <agent_definition name="{name}"> element.
std::string agent_definition_text(std::string_view name, std::string_view file_text);

}  // namespace zelph

template <>
struct zelph::yaml::RecordTraits<zelph::PromptMeta> {
  static constexpr std::string_view name = "PromptMeta";
  static constexpr std::array fields = {
      field<&PromptMeta::tier>("tier"),
      field<&PromptMeta::intent>("intent"),
      field<&PromptMeta::tags>("tags"),
      field<&PromptMeta::max_latency_ms>("max_latency_ms"),
      field<&PromptMeta::max_cost_usd>("max_cost_usd"),
      field<&PromptMeta::model>("model"),
      field<&PromptMeta::triggers>("triggers"),
      field<&PromptMeta::always>("always"),
      field<&PromptMeta::examples>("examples"),
  };
};

template <>
struct zelph::yaml::RecordTraits<zelph::FrontMatter> {
  static constexpr std::string_view name = "FrontMatter";
  static constexpr std::array fields = {
      field<&FrontMatter::zelphgw>("zelphgw"),
  };
};
