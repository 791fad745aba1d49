/*
 * Reads nodes of a parsed document into typed values, returning either success or one error that
 * knows its path and position. Each reader function first calls Reader::resolve, which follows an
 * alias and charges a budget shared through ReadContext, then checks the node's kind and style.
 * Collections hand their children to callbacks with a longer path and one level less of depth.
 * Errors start out without a place, and the innermost place call that sees one fills it in; outer
 * calls leave it alone. read_document runs the whole read and only then reports syntax errors or
 * further documents that the read did not run into.
 */
#include "util/yaml_reader.hpp"

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/yaml_scalar.hpp"

namespace zelph::yaml {

namespace {

constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// An error that already carries everything it shows (syntax errors, limits).
ReadError final_error(std::string message, std::optional<Mark> mark = std::nullopt) {
  // Marking the error as placed stops place from giving it the path of whichever value was being
  // read, and the path "." keeps text() from printing one.
  ReadError e;
  e.message = std::move(message);
  e.placed = true;
  e.path = std::string(1, '.');
  e.mark = mark;
  return e;
}

ReadError syntax_error(const Document& doc) {
  return final_error(doc.error ? *doc.error : std::string("EOF while parsing a value"));
}

ReadError end_of_stream() { return final_error("EOF while parsing a value"); }

// The value of "key:" with nothing after it. A quoted empty string is not one, so collections and
// records accept the former as empty and refuse the latter.
bool is_empty_plain(const Node& n) { return n.kind == NodeKind::Scalar && n.text.empty() && n.style == ScalarStyle::Plain; }

// The variant name a tag gives: "!fast" names fast; other tags name none.
std::optional<std::string_view> bang_tag(const std::string& tag) {
  if (tag.empty() || tag[0] != '!') return std::nullopt;
  std::string_view rest = std::string_view(tag).substr(1);
  // A lone "!" has no name after it, so the tag itself is returned and fails later as a variant
  // name, unless a variant is spelled that way.
  return rest.empty() ? std::string_view(tag) : rest;
}

// Words the choice by count: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string join_variants(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

}  // namespace

std::string ReadError::text() const {
  std::string out;
  if (placed && path != ".") out = path + ": ";
  out += message;
  if (mark) out += mark_suffix(*mark);
  return out;
}

void UnknownKeys::note(std::string_view shown) {
  // A path is as long as the keys above it: what is kept of it is bounded.
  std::string path = shown.size() > kMaxPathChars ? truncate_chars(shown, kMaxPathChars) : std::string(shown);
  // A key met twice (written twice, or reached again through an alias at
  // the same place) is said once.
  for (const std::string& p : paths) {
    if (p == path) return;
  }
  if (paths.size() < kMaxShown) {
    paths.push_back(std::move(path));
  } else {
    more += 1;
  }
}

// At the root, key "a" gives "a", and key "b" below it gives "a.b". Dots inside a key are not
// escaped, so the text is for display and cannot be split back into keys.
Path Path::key(std::string_view k) const {
  Path p;
  p.root_ = false;
  p.text_ = root_ ? std::string(k) : text_ + "." + std::string(k);
  return p;
}

Path Path::index(size_t i) const {
  Path p;
  p.root_ = false;
  // A list under "models" gives "models[0]", a list at the root ".[0]".
  p.text_ = (root_ ? std::string(".") : text_) + fmt::format("[{}]", i);
  return p;
}

Path Path::unknown() const {
  Path p;
  p.root_ = false;
  p.text_ = root_ ? std::string("?") : text_ + ".?";
  return p;
}

// Moves the reader itself onto the alias's target, so resolving the same reader again costs
// nothing. The returned pointer goes into the document's node array and holds as long as the
// document is unchanged.
Status Reader::resolve(const Node*& out) {
  const Document& doc = *ctx_->doc;
  // Must come before the node look-up, since kNoNode is not a valid index. This is how a text that
  // broke before its first node reports its error.
  if (node_ == kNoNode) return syntax_error(doc);
  const Node* n = &doc.node(node_);
  if (n->kind == NodeKind::Alias) {
    // Bounds the work an alias-heavy text can cause: a fixed number of
    // follows per node, and a linear bound on the nodes reached through them.
    uint64_t limit = static_cast<uint64_t>(doc.nodes.size()) * 100;
    ctx_->jumps += 1;
    // Each follow is charged the target's whole subtree, read or not. With 10 nodes the limits are
    // 1000 follows and 11000 nodes. Aliases inside the target count as one there and are charged
    // in full when they are followed in turn.
    ctx_->expanded += doc.node(n->target).size;
    if (ctx_->jumps > limit || ctx_->expanded > limit + 10000) return final_error("repetition limit exceeded");
    node_ = n->target;
    n = &doc.node(node_);
  }
  out = n;
  return std::nullopt;
}

// Starting from 128, the 128th nested collection is entered with depth 1 and gives its children 0,
// so a 129th fails. This also ends the reading of a collection that contains itself through an
// alias.
Status Reader::enter(const Mark& mark, int& child_depth) const {
  if (depth_ <= 0) return final_error("recursion limit exceeded", mark);
  child_depth = depth_ - 1;
  return std::nullopt;
}

ReadError custom_error(std::string message) {
  ReadError e;
  e.message = std::move(message);
  return e;
}

ReadError invalid_value(std::string found, std::string_view expected) {
  return custom_error(fmt::format("invalid value: {}, expected {}", found, expected));
}

ReadError missing_field(std::string_view key) { return custom_error(fmt::format("missing field `{}`", key)); }

ReadError duplicate_field(std::string_view key) { return custom_error(fmt::format("duplicate field `{}`", key)); }

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  const std::string quoted = quote_input(text, "`", "`");
  if (variants.empty()) return custom_error(fmt::format("unknown variant {}, there are no variants", quoted));
  return custom_error(fmt::format("unknown variant {}, expected {}", quoted, join_variants(variants)));
}

// Names what the value would have been read as. A text that does not fit its own standard tag is
// reported against that tag, not the caller's type: "!!int abc" is an invalid value where "an
// integer" was expected, even when a boolean was asked for.
ReadError invalid_type(const Node& found, std::string_view expected) {
  auto type_error = [&](const std::string& what) {
    return custom_error(fmt::format("invalid type: {}, expected {}", what, expected));
  };
  switch (found.kind) {
    case NodeKind::Sequence: return type_error("sequence");
    case NodeKind::Mapping: return type_error("map");
    case NodeKind::Void:
    case NodeKind::Alias: return end_of_stream();
    case NodeKind::Scalar: break;
  }
  const std::string& v = found.text;
  if (!found.tag.empty()) {
    if (found.tag == kTagBool) {
      auto b = parse_bool(v);
      if (!b) return invalid_value(describe_string(v), "a boolean");
      return type_error(fmt::format("boolean `{}`", *b ? "true" : "false"));
    }
    if (found.tag == kTagInt) {
      ScalarValue s = resolve_plain(v);
      // Wide counts as an integer here too, so such a number is reported as the wrong type and not
      // as a malformed integer.
      if (s.kind != ScalarValue::Kind::Unsigned && s.kind != ScalarValue::Kind::Signed &&
          s.kind != ScalarValue::Kind::Wide) {
        return invalid_value(describe_string(v), "an integer");
      }
      return type_error(describe(s));
    }
    if (found.tag == kTagFloat) {
      auto f = parse_float(v);
      if (!f) return invalid_value(describe_string(v), "a float");
      return type_error(describe_float(*f));
    }
    if (found.tag == kTagNull) {
      if (!is_null_word(v)) return invalid_value(describe_string(v), "null");
      return type_error("unit value");
    }
    // With a "!name" tag, plain text is still described by what it resolves to, while quoted or
    // block text is described as a string.
    if (found.tag[0] == '!' && found.style == ScalarStyle::Plain) return type_error(describe(resolve_plain(v)));
    return type_error(describe_string(v));
  }
  if (found.style == ScalarStyle::Plain) return type_error(describe(resolve_plain(v)));
  return type_error(describe_string(v));
}

// The first placing wins. Errors travel outwards through several place calls, and the test on
// placed keeps the innermost path and position. Success passes through unchanged.
Status place(Status st, const Mark& mark, const Path& path) {
  if (st && !st->placed) {
    st->placed = true;
    st->path = path.shown();
    st->mark = mark;
  }
  return st;
}

Status read_bool(Reader& r, bool& out) {
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  // Style decides before content: a quoted "true" is a string and is refused. The number readers
  // follow the same rule.
  if (n->kind == NodeKind::Scalar && n->style == ScalarStyle::Plain) {
    if (auto b = parse_bool(n->text)) {
      out = *b;
      return std::nullopt;
    }
  }
  return place(invalid_type(*n, "a boolean"), n->mark, r.path());
}

Status read_unsigned(Reader& r, uint64_t& out, std::string_view expected, uint64_t max) {
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  if (n->kind == NodeKind::Scalar && n->style == ScalarStyle::Plain) {
    if (auto v = parse_unsigned(n->text)) {
      // A number that parses but is too large is an invalid value, not an invalid type: 4294967296
      // read as u32 gives "invalid value: integer `4294967296`, expected u32".
      if (*v > max) return place(invalid_value(fmt::format("integer `{}`", *v), expected), n->mark, r.path());
      out = *v;
      return std::nullopt;
    }
  }
  return place(invalid_type(*n, expected), n->mark, r.path());
}

Status read_f64(Reader& r, double& out) {
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  if (n->kind == NodeKind::Scalar && n->style == ScalarStyle::Plain) {
    if (auto v = parse_float(n->text)) {
      out = *v;
      return std::nullopt;
    }
  }
  return place(invalid_type(*n, "f64"), n->mark, r.path());
}

Status read_string(Reader& r, std::string& out) {
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  // Takes any scalar as written, whatever its style or tag: 12 gives "12", the word null gives
  // "null" and an empty value gives "".
  if (n->kind == NodeKind::Scalar) {
    out = n->text;
    return std::nullopt;
  }
  return place(invalid_type(*n, "a string"), n->mark, r.path());
}

Status option_is_some(Reader& r, bool& some) {
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  switch (n->kind) {
    case NodeKind::Void:
      some = false;
      return std::nullopt;
    case NodeKind::Sequence:
    case NodeKind::Mapping:
    case NodeKind::Alias:
      some = true;
      return std::nullopt;
    case NodeKind::Scalar:
      break;
  }
  // Quoting is tested before the tag and the text, so a quoted "null" or "" is a given value,
  // while "key:" alone is none.
  if (n->style != ScalarStyle::Plain) {
    some = true;
  } else if (!n->tag.empty()) {
    if (n->tag == kTagNull) {
      // A value tagged as null must spell null; the enclosing record places this error.
      if (!n->text.empty() && !is_null_word(n->text)) return invalid_value(describe_string(n->text), "null");
      some = false;
    } else {
      // Any other tag makes the value count as given, even when its text is empty.
      some = true;
    }
  } else {
    some = !n->text.empty() && !is_null_word(n->text);
  }
  return std::nullopt;
}

// Does not resolve, so skipping an alias spends none of the budget. Looking at this one node is
// enough, because a cut deeper inside marks its enclosing collections as truncated as well.
Status ignore_value(Reader& r) {
  if (r.node_index() == kNoNode) return syntax_error(r.document());
  if (r.document().node(r.node_index()).truncated) return syntax_error(r.document());
  return std::nullopt;
}

Status read_sequence(Reader& r, std::string_view expected, const std::function<Status(Reader&)>& element) {
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  if (n->kind == NodeKind::Sequence) {
    int depth = 0;
    ZELPH_YAML_TRY(r.enter(n->mark, depth));
    // The inner lambda catches the early returns of ZELPH_YAML_TRY, so each error from an element
    // passes through place below. One still unplaced gets the sequence's path and position, not
    // the element's.
    Status st = [&]() -> Status {
      for (size_t i = 0; i < n->children.size(); ++i) {
        Reader item = r.at(n->children[i], r.path().index(i), depth);
        ZELPH_YAML_TRY(element(item));
      }
      // Tested after the elements, so a bad element before the cut is reported ahead of the syntax
      // error.
      if (n->truncated) return syntax_error(r.document());
      return std::nullopt;
    }();
    return place(std::move(st), n->mark, r.path());
  }
  // An empty value succeeds without calling element, leaving the caller's list as it was before
  // the call.
  if (n->kind == NodeKind::Void || is_empty_plain(*n)) return std::nullopt;
  return place(invalid_type(*n, expected), n->mark, r.path());
}

Status read_mapping(Reader& r, std::string_view expected,
                    const std::function<Status(Reader& key, Reader& value)>& entry) {
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  if (n->kind == NodeKind::Mapping) {
    int depth = 0;
    ZELPH_YAML_TRY(r.enter(n->mark, depth));
    const Document& doc = r.document();
    Status st = [&]() -> Status {
      // Children alternate key and value, so the loop steps by two. Writing the bound as i + 1
      // avoids subtracting from an unsigned size of zero.
      for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
        uint32_t k = n->children[i];
        const Node& key_node = doc.node(k);
        Reader key = r.at(k, r.path(), depth);
        // The path is built from the key node as it stands, without following an alias, so an
        // alias used as a key shows as "?", like a sequence or mapping used as one. The key itself
        // is read under the map's own path.
        Path value_path = key_node.kind == NodeKind::Scalar ? r.path().key(key_node.text) : r.path().unknown();
        Reader value = r.at(n->children[i + 1], std::move(value_path), depth);
        ZELPH_YAML_TRY(entry(key, value));
      }
      if (n->truncated) return syntax_error(doc);
      return std::nullopt;
    }();
    return place(std::move(st), n->mark, r.path());
  }
  if (n->kind == NodeKind::Void || is_empty_plain(*n)) return std::nullopt;
  return place(invalid_type(*n, expected), n->mark, r.path());
}

// keys and required run in parallel and must be equally long; field gets an index into them. Every
// declared key may appear once, in any order.
Status read_struct(Reader& r, std::string_view name, std::span<const std::string_view> keys,
                   std::span<const bool> required, const std::function<Status(size_t, Reader&)>& field) {
  std::vector<bool> seen(keys.size(), false);
  std::string expected = fmt::format("struct {}", name);
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  Mark mark = n->mark;
  auto complete = [&]() -> Status {
    // Reports the first missing required key in declared order, whatever the order in the text.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!seen[i] && required[i]) return missing_field(keys[i]);
    }
    return std::nullopt;
  };
  if (n->kind == NodeKind::Mapping) {
    // The copy is taken after resolve, so it already stands on the target and read_mapping does
    // not charge the alias a second time.
    Reader self = r;
    Status st = read_mapping(self, expected, [&](Reader& key, Reader& value) -> Status {
      std::string text;
      {
        const Node* kn = nullptr;
        // An alias used as a key is followed here, so it matches a declared key by the anchored
        // text.
        ZELPH_YAML_TRY(key.resolve(kn));
        if (kn->kind != NodeKind::Scalar) return place(invalid_type(*kn, "field identifier"), kn->mark, key.path());
        text = kn->text;
      }
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == text) {
          // The error leaves unplaced on purpose: it belongs to the record and gets the mapping's
          // position, not the repeated key's.
          if (seen[i]) return duplicate_field(keys[i]);
          seen[i] = true;
          return field(i, value);
        }
      }
      value.note_unknown_key(value.path());
      // A skipped value must still be whole; one cut off by a syntax error fails the read.
      return ignore_value(value);
    });
    // Errors of the record itself (duplicate, unplaced) sit at the mapping.
    ZELPH_YAML_TRY(place(std::move(st), mark, r.path()));
    // Reached only once all entries were read, so a text cut off inside the record shows its
    // syntax error and not a missing key.
    return place(complete(), mark, r.path());
  }
  // An empty value is a record with no keys given: it succeeds when none is required and leaves
  // the field callback uncalled.
  if (n->kind == NodeKind::Void || is_empty_plain(*n)) return place(complete(), mark, r.path());
  return place(invalid_type(*n, expected), mark, r.path());
}

// Compares names exactly and sets index only on a match. A tag starting with "!" takes precedence
// over the value's text.
Status read_variant(Reader& r, std::span<const std::string_view> variants, size_t& index) {
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  auto match = [&](std::string_view text) -> Status {
    for (size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == text) {
        index = i;
        return std::nullopt;
      }
    }
    return unknown_variant(text, variants);
  };
  switch (n->kind) {
    case NodeKind::Void:
    case NodeKind::Alias:
      return end_of_stream();
    case NodeKind::Sequence:
    case NodeKind::Mapping: {
      if (auto tag = bang_tag(n->tag)) {
        // The name is checked before the shape, so an unknown tag on a list is reported as an
        // unknown variant, and a known one as a value that should have been empty.
        ZELPH_YAML_TRY(place(match(*tag), n->mark, r.path()));
        return place(invalid_type(*n, "unit"), n->mark, r.path());
      }
      std::string_view found = n->kind == NodeKind::Sequence ? "sequence" : "map";
      return place(custom_error(fmt::format("invalid type: {}, expected a YAML tag starting with '!'", found)), n->mark,
                   r.path());
    }
    case NodeKind::Scalar:
      break;
  }
  if (auto tag = bang_tag(n->tag)) {
    ZELPH_YAML_TRY(place(match(*tag), n->mark, r.path()));
    // The tag names the variant; the value itself must be empty or null.
    bool is_null = n->style == ScalarStyle::Plain && (n->text.empty() || is_null_word(n->text));
    // With a variant named fast, "!fast" and "!fast null" are accepted, while "!fast 3" and a
    // quoted empty string are refused.
    if (!is_null) return place(invalid_value(describe_string(n->text), "null"), n->mark, r.path());
    return std::nullopt;
  }
  return place(match(n->text), n->mark, r.path());
}

Status read_document(const Document& doc, const std::function<Status(Reader&)>& read, UnknownKeys* unknown) {
  // The budgets start at zero for each call. Readers keep a pointer to this context, so they must
  // not outlive the call.
  ReadContext ctx;
  ctx.doc = &doc;
  ctx.unknown_keys = unknown;
  Reader root(ctx, doc.root, Path());
  ZELPH_YAML_TRY(read(root));
  // Still needed after a successful read: an error met once the root had closed leaves no node
  // truncated, so no reader would have noticed it.
  if (doc.error) return syntax_error(doc);
  if (doc.more_documents) {
    return final_error("deserializing from YAML containing more than one document is not supported");
  }
  return std::nullopt;
}

}  // namespace zelph::yaml
