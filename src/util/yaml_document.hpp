// The YAML document tree: the first document of a text, built from libyaml's
// events with marks, scalar styles, tags and anchors kept, for the typed
// reader (yaml_reader.hpp). Plain values; build and read on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelph::yaml {

// A position in the text, both counted from 0 (as libyaml reports them).
struct Mark {
  uint64_t line = 0;
  uint64_t column = 0;
  bool operator==(const Mark&) const = default;
};

// " at line {} column {}" counted from 1, or nothing for the very start.
std::string mark_suffix(const Mark& m);

enum class NodeKind : uint8_t {
  Scalar,
  Sequence,
  Mapping,
  Alias,
  Void,  // the empty stream: no document at all
};

enum class ScalarStyle : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

inline constexpr uint32_t kNoNode = UINT32_MAX;

struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  // Set when the text ended in a syntax error before this collection closed.
  bool truncated = false;
  Mark mark;         // start of the node (for an alias: of the alias itself)
  std::string text;  // scalar value
  std::string tag;   // resolved tag ("!name", "tag:yaml.org,2002:str"), empty when none
  // Sequence: the items. Mapping: key, value, key, value... (a truncated
  // mapping may end with a key whose value is kNoNode).
  std::vector<uint32_t> children;
  uint32_t target = kNoNode;  // alias: the anchored node it names
  uint32_t size = 1;          // nodes in this subtree (aliases count as one)
};

// The first document of a text. Nodes live in one arena, so no walk over the
// tree recurses and a deeply nested text costs no stack.
struct Document {
  std::vector<Node> nodes;
  uint32_t root = kNoNode;  // kNoNode when a syntax error came before any node
  // The syntax error (or unknown anchor) that ended the text early, already
  // formatted with its position; the tree holds what came before it.
  std::optional<std::string> error;
  // A further document follows the first one (even an empty one).
  bool more_documents = false;

  const Node& node(uint32_t i) const { return nodes[i]; }
};

// Parses `text` (UTF-8) into its first document and notes whether another
// follows. Never fails: syntax errors are kept in `Document::error`.
Document load_document(std::string_view text);

}  // namespace zelph::yaml
