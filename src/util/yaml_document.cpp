/*
 * Turns libyaml's event stream into a flat array of nodes that refer to one another by index.
 * load_document pulls one event at a time and tracks whether the first document has begun or
 * ended, while Builder hangs each new node under the innermost open collection and sums a
 * collection's subtree size when it closes. Anchor names become node indexes on the way, so the
 * finished tree needs no names to follow an alias. A syntax error ends the loop and is stored
 * beside the tree; a second document is noted but not read.
 */
#include "util/yaml_document.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <unordered_map>

namespace zelph::yaml {

std::string mark_suffix(const Mark& m) {
  if (m.line == 0 && m.column == 0) return {};
  return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

namespace {

Mark to_mark(const yaml_mark_t& m) { return Mark{m.line, m.column}; }

std::string syntax_error_text(const yaml_parser_t& p) {
  if (p.problem == nullptr) return "libyaml parser failed but there is no error";
  std::string out = p.problem;
  Mark problem = to_mark(p.problem_mark);
  // Some libyaml errors carry only a byte offset and leave the mark at zero, so the offset is the
  // fallback. An offset of zero is left out too.
  if (problem.line != 0 || problem.column != 0) {
    out += mark_suffix(problem);
  } else if (p.problem_offset != 0) {
    out += fmt::format(" at position {}", p.problem_offset);
  }
  if (p.context != nullptr) {
    out += ", ";
    out += p.context;
    Mark context = to_mark(p.context_mark);
    // The context's position is added only when it differs from the problem's, so the same place
    // is not printed twice.
    if ((context.line != 0 || context.column != 0) && !(context == problem)) out += mark_suffix(context);
  }
  return out;
}

std::string c_text(const yaml_char_t* s) { return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s)); }

ScalarStyle to_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

// Builds the tree as events arrive in text order. Nodes are named by index and not by pointer,
// because each push_back may move the whole array.
class Builder {
 public:
  explicit Builder(Document& doc) : doc_(doc) {}

  // Adds a node under the open collection (or as the root).
  uint32_t add(Node n, const yaml_char_t* anchor) {
    auto index = static_cast<uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(std::move(n));
    // The anchor is registered before the node's children arrive, so an alias inside a collection
    // can name that same collection: "&a [*a]" makes a cycle. Walks over the tree have to bound
    // themselves.
    if (anchor != nullptr) anchors_[c_text(anchor)] = index;  // a later anchor of the same name wins
    if (open_.empty()) {
      if (doc_.root == kNoNode) doc_.root = index;
    } else {
      doc_.nodes[open_.back()].children.push_back(index);
    }
    return index;
  }

  void open(uint32_t index) { open_.push_back(index); }

  // Inner collections close before outer ones, so the children's sizes are final when they are
  // summed. For "a: [1, 2]" the sequence gets 1 + 2 = 3 and the mapping 1 + 1 + 3 = 5. The sum is
  // kept in 64 bits and capped at UINT32_MAX instead of wrapping.
  void close() {
    if (open_.empty()) return;
    Node& n = doc_.nodes[open_.back()];
    uint64_t size = 1;
    for (uint32_t c : n.children) size += doc_.nodes[c].size;
    n.size = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    open_.pop_back();
  }

  // Finds only anchors already met, since names are entered in text order; an alias that comes
  // before its anchor gets nullopt.
  std::optional<uint32_t> anchor(const std::string& name) const {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return std::nullopt;
    return it->second;
  }

  // The text stopped early: every collection still open is incomplete.
  void fail(std::string message) {
    doc_.error = std::move(message);
    // The stack holds the whole chain from the root down to the cut, so a truncated inner
    // collection implies truncated outer ones. ignore_value relies on this to test a single node.
    for (uint32_t i : open_) doc_.nodes[i].truncated = true;
    // A mapping cut between a key and its value keeps the key alone.
    for (uint32_t i : open_) {
      Node& n = doc_.nodes[i];
      if (n.kind == NodeKind::Mapping && n.children.size() % 2 == 1) n.children.push_back(kNoNode);
    }
    while (!open_.empty()) close();
  }

 private:
  Document& doc_;
  std::vector<uint32_t> open_;
  std::unordered_map<std::string, uint32_t> anchors_;
};

}  // namespace

Document load_document(std::string_view text) {
  Document doc;
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) {
    doc.error = "libyaml parser failed but there is no error";
    return doc;
  }
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Fixing the encoding keeps libyaml from choosing one by a byte order mark.
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

  Builder b(doc);
  enum class Phase { BeforeDocument, InDocument, AfterDocument } phase = Phase::BeforeDocument;
  bool done = false;
  while (!done) {
    yaml_event_t ev;
    // A failed parse hands over no event, so leaving the loop here may skip yaml_event_delete.
    if (yaml_parser_parse(&parser, &ev) == 0) {
      if (phase == Phase::AfterDocument) {
        // Whatever follows the first document, even a broken one, is a further document.
        doc.more_documents = true;
      } else {
        b.fail(syntax_error_text(parser));
      }
      break;
    }
    Mark mark = to_mark(ev.start_mark);
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        // An empty stream still gets a root node, because a root of kNoNode is read as a syntax
        // error.
        if (phase == Phase::BeforeDocument) {
          Node n;
          n.kind = NodeKind::Void;
          n.mark = mark;
          b.add(std::move(n), nullptr);
        }
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (phase == Phase::AfterDocument) {
          doc.more_documents = true;
          // Ends the loop through the flag, so the event is still deleted below.
          done = true;
        } else {
          phase = Phase::InDocument;
        }
        break;
      case YAML_DOCUMENT_END_EVENT:
        phase = Phase::AfterDocument;
        break;
      case YAML_ALIAS_EVENT: {
        // The target is fixed now, so reusing a name later does not change earlier aliases: in
        // "[&a 1, *a, &a 2, *a]" the first alias names node 1 and the second node 3.
        auto target = b.anchor(c_text(ev.data.alias.anchor));
        if (!target) {
          b.fail("unknown anchor" + mark_suffix(mark));
          done = true;
          break;
        }
        Node n;
        n.kind = NodeKind::Alias;
        n.mark = mark;
        n.target = *target;
        // An alias is added without an anchor, so a target is never itself an alias and one follow
        // reaches the real node.
        b.add(std::move(n), nullptr);
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node n;
        n.kind = NodeKind::Scalar;
        n.mark = mark;
        n.style = to_style(ev.data.scalar.style);
        // Copied by length, since a double-quoted scalar may hold a zero byte.
        n.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        n.tag = c_text(ev.data.scalar.tag);
        b.add(std::move(n), ev.data.scalar.anchor);
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        Node n;
        n.kind = NodeKind::Sequence;
        n.mark = mark;
        n.tag = c_text(ev.data.sequence_start.tag);
        // add must come before open: the collection has to become a child of its parent before it
        // is the innermost one itself.
        b.open(b.add(std::move(n), ev.data.sequence_start.anchor));
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        Node n;
        n.kind = NodeKind::Mapping;
        n.mark = mark;
        n.tag = c_text(ev.data.mapping_start.tag);
        b.open(b.add(std::move(n), ev.data.mapping_start.anchor));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        b.close();
        break;
    }
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  return doc;
}

}  // namespace zelph::yaml
