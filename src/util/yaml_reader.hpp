// The typed YAML reader: maps the first document of a text onto plain value
// records by the type of each receiving key, with the configuration file's
// reading rules and error texts (path, message, position). Every function is
// pure over its inputs; read on any thread, one document per reader.
//
// A record type opts in with a RecordTraits specialization that lists its
// keys in declared order; an enumeration with EnumTraits listing its variant
// names. Values then read through read_value:
//
//   template <> struct yaml::RecordTraits<HealConfig> {
//     static constexpr std::string_view name = "HealConfig";
//     static constexpr std::array fields = {
//         yaml::field<&HealConfig::quarantine_after_failures>("quarantine_after_failures"),
//         yaml::field<&HealConfig::autotune>("autotune"),
//     };
//   };
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/yaml_document.hpp"

namespace zelph::yaml {

// A reading error. Until `placed`, it has not yet been given the path and
// position of the value it belongs to; the innermost read that fails places it.
struct ReadError {
  std::string message;
  bool placed = false;
  std::string path = ".";  // "." is the document's root, shown as no path
  std::optional<Mark> mark;

  // "{path}: " (unless root), the message, " at line {} column {}" (unless
  // the very start or unknown).
  std::string text() const;
};

// Success (nullopt) or the error of a read.
using Status = std::optional<ReadError>;

#define ZELPH_YAML_TRY(expr)                    \
  do {                                          \
    ::zelph::yaml::Status zelph_yaml_s_ = (expr); \
    if (zelph_yaml_s_) return zelph_yaml_s_;    \
  } while (0)

// Where a value sits: mapping keys joined by ".", list positions in brackets.
class Path {
 public:
  Path() = default;
  Path key(std::string_view k) const;
  Path index(size_t i) const;
  Path unknown() const;  // the value of a key that is not a plain scalar
  // The text shown in errors; "." for the root.
  std::string shown() const { return root_ ? "." : text_; }

 private:
  std::string text_;
  bool root_ = true;
};

// The keys of a document that no record declares, which reading skips: their
// paths in the order met, each once, at most kMaxShown of them; `more` counts
// the rest, and a path longer than kMaxPathChars characters is cut to that
// with "..." after it. Keys of a map (names the text gives, such as a provider's) are
// never among them: only a record's undeclared keys are.
struct UnknownKeys {
  static constexpr size_t kMaxShown = 64;
  static constexpr size_t kMaxPathChars = 512;
  std::vector<std::string> paths;
  uint64_t more = 0;

  void note(std::string_view path);
  uint64_t total() const { return paths.size() + more; }
};

// Budgets shared by every reader of one document.
struct ReadContext {
  const Document* doc = nullptr;
  uint64_t jumps = 0;     // aliases followed
  uint64_t expanded = 0;  // nodes reached through aliases
  UnknownKeys* unknown_keys = nullptr;  // where skipped keys are noted, if anywhere
};

// A cursor on one node of a document, with its path and the nesting depth it
// may still descend.
class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  Reader(ReadContext& ctx, uint32_t node, Path path, int remaining_depth = kMaxDepth)
      : ctx_(&ctx), node_(node), path_(std::move(path)), depth_(remaining_depth) {}

  const Path& path() const { return path_; }
  const Document& document() const { return *ctx_->doc; }
  uint32_t node_index() const { return node_; }

  // Follows an alias to the node it names (counting the budget); fails with
  // the document's syntax error when the text stopped before this node.
  Status resolve(const Node*& out);

  // Notes a key that the record being read does not declare, at `path`.
  void note_unknown_key(const Path& path) const {
    if (ctx_->unknown_keys != nullptr) ctx_->unknown_keys->note(path.shown());
  }

  Reader at(uint32_t node, Path path, int remaining_depth) const { return Reader(*ctx_, node, std::move(path), remaining_depth); }
  int remaining_depth() const { return depth_; }
  // Recursion check on entering a collection at `mark`.
  Status enter(const Mark& mark, int& child_depth) const;

 private:
  ReadContext* ctx_;
  uint32_t node_;
  Path path_;
  int depth_;
};

// Errors as the reading rules word them.
ReadError custom_error(std::string message);
ReadError invalid_type(const Node& found, std::string_view expected);
ReadError invalid_value(std::string found, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> variants);
// Gives an unplaced error the path and position of the value being read.
Status place(Status st, const Mark& mark, const Path& path);

// The primitive readers.
Status read_bool(Reader& r, bool& out);
// Unsigned integers; `expected` names the type ("u32", "u64", "usize") and
// `max` is its largest value.
Status read_unsigned(Reader& r, uint64_t& out, std::string_view expected, uint64_t max);
Status read_f64(Reader& r, double& out);
Status read_string(Reader& r, std::string& out);
// For an optional value: false for an empty value, a null word or a value
// tagged as null (the node is then consumed); true otherwise, and `r` then
// points at the (alias-resolved) value to read.
Status option_is_some(Reader& r, bool& some);
// Skips a value of any shape; fails only on a value cut off by a syntax error.
Status ignore_value(Reader& r);
// A sequence (an empty value gives none); `expected` names the type in errors.
Status read_sequence(Reader& r, std::string_view expected, const std::function<Status(Reader&)>& element);
// A mapping (an empty value gives none); `key` reads each key with the map's
// path, `value` gets a reader at the key's path.
Status read_mapping(Reader& r, std::string_view expected,
                    const std::function<Status(Reader& key, Reader& value)>& entry);
// A record: `name` as in "struct {name}", `keys` in declared order and which
// of them are required; `field` reads the value of the declared key at index.
Status read_struct(Reader& r, std::string_view name, std::span<const std::string_view> keys,
                   std::span<const bool> required, const std::function<Status(size_t, Reader&)>& field);
// An enumeration value: a scalar spelling a variant, or a node tagged
// "!variant" with an empty or null value; the index of the variant.
Status read_variant(Reader& r, std::span<const std::string_view> variants, size_t& index);

// ---- typed layer ----

template <typename T>
struct RecordTraits;  // specialize: name, fields

template <typename T>
struct EnumTraits;  // specialize: names (std::array<std::string_view, N>, in declared order)

// Tags that choose how an integer reads where the C++ type does not say it.
struct AsUsize {};

// A mapping whose entries keep file order; a key given twice keeps its first
// place and the later value.
template <typename K, typename V>
struct OrderedMap {
  using key_type = K;
  using mapped_type = V;
  std::vector<std::pair<K, V>> entries;
  bool operator==(const OrderedMap&) const = default;
};

template <typename R>
struct Field {
  std::string_view key;
  bool required = false;
  Status (*read)(Reader&, R&) = nullptr;
  // Appends the paths of the keys that this key's value declares (list_keys).
  void (*nested_keys)(const std::string& path, std::vector<std::string>& out) = nullptr;
};

template <typename T>
concept YamlRecord = requires { RecordTraits<T>::fields; };
template <typename T>
concept YamlEnum = std::is_enum_v<T> && requires { EnumTraits<T>::names; };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V>
struct IsMap<std::map<K, V>> : std::true_type {};
template <typename T>
struct IsOrderedMap : std::false_type {};
template <typename K, typename V>
struct IsOrderedMap<OrderedMap<K, V>> : std::true_type {};

template <typename T>
Status read_record(Reader& r, T& out);

template <typename E>
Status read_enum(Reader& r, E& out) {
  size_t index = 0;
  ZELPH_YAML_TRY(read_variant(r, std::span<const std::string_view>(EnumTraits<E>::names), index));
  out = static_cast<E>(index);
  return std::nullopt;
}

// Reads `out` from the node under `r` by its type. `Kind` is void or AsUsize.
template <typename T, typename Kind = void>
Status read_value(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(r, out);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    uint64_t v = 0;
    ZELPH_YAML_TRY(read_unsigned(r, v, "u32", UINT32_MAX));
    out = static_cast<uint32_t>(v);
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return read_unsigned(r, out, std::is_same_v<Kind, AsUsize> ? "usize" : "u64", UINT64_MAX);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(r, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(r, out);
  } else if constexpr (IsOptional<T>::value) {
    bool some = false;
    ZELPH_YAML_TRY(option_is_some(r, some));
    if (!some) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type v{};
    ZELPH_YAML_TRY((read_value<typename T::value_type, Kind>(r, v)));
    out = std::move(v);
    return std::nullopt;
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    return read_sequence(r, "a sequence", [&out](Reader& item) -> Status {
      typename T::value_type v{};
      ZELPH_YAML_TRY((read_value<typename T::value_type, Kind>(item, v)));
      out.push_back(std::move(v));
      return std::nullopt;
    });
  } else if constexpr (IsMap<T>::value || IsOrderedMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    out = T{};
    return read_mapping(r, "a map", [&out](Reader& key, Reader& value) -> Status {
      K k{};
      ZELPH_YAML_TRY((read_value<K>(key, k)));
      V v{};
      ZELPH_YAML_TRY((read_value<V, Kind>(value, v)));
      if constexpr (IsMap<T>::value) {
        out.insert_or_assign(std::move(k), std::move(v));
      } else {
        for (auto& e : out.entries) {
          if (e.first == k) {
            e.second = std::move(v);
            return std::nullopt;
          }
        }
        out.entries.emplace_back(std::move(k), std::move(v));
      }
      return std::nullopt;
    });
  } else if constexpr (YamlEnum<T>) {
    return read_enum(r, out);
  } else if constexpr (YamlRecord<T>) {
    return read_record(r, out);
  } else {
    static_assert(sizeof(T) == 0, "no YAML reader for this type");
  }
}

template <typename T>
Status read_record(Reader& r, T& out) {
  constexpr const auto& fields = RecordTraits<T>::fields;
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::array<std::string_view, n> keys{};
  std::array<bool, n> required{};
  for (size_t i = 0; i < n; ++i) {
    keys[i] = fields[i].key;
    required[i] = fields[i].required;
  }
  return read_struct(r, RecordTraits<T>::name, keys, required,
                     [&out](size_t i, Reader& value) -> Status { return RecordTraits<T>::fields[i].read(value, out); });
}

// Every key that a value of type T declares, depth first in declared order, as
// paths under `prefix`: keys joined by ".", "[]" for a list's elements and
// ".<name>" for the entries of a map ("providers.<name>.kind",
// "models[].cost.input"). What the configuration reference is checked against.
template <typename T>
void list_keys(const std::string& prefix, std::vector<std::string>& out) {
  if constexpr (IsOptional<T>::value) {
    list_keys<typename T::value_type>(prefix, out);
  } else if constexpr (IsVector<T>::value) {
    list_keys<typename T::value_type>(prefix + "[]", out);
  } else if constexpr (IsMap<T>::value || IsOrderedMap<T>::value) {
    list_keys<typename T::mapped_type>(prefix + ".<name>", out);
  } else if constexpr (YamlRecord<T>) {
    for (const auto& f : RecordTraits<T>::fields) {
      std::string path = prefix.empty() ? std::string(f.key) : prefix + "." + std::string(f.key);
      out.push_back(path);
      f.nested_keys(path, out);
    }
  }
}

template <typename M>
struct MemberPointer;
template <typename R, typename T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Type = T;
};

// A declared key whose absence leaves the record's own default in place.
// The value is read fresh, so a given list or table replaces the default whole.
template <auto Member, typename Kind = void>
constexpr Field<typename MemberPointer<decltype(Member)>::Record> field(std::string_view key, bool required = false) {
  using R = typename MemberPointer<decltype(Member)>::Record;
  using T = typename MemberPointer<decltype(Member)>::Type;
  return Field<R>{key, required,
                  [](Reader& r, R& rec) -> Status {
                    T v{};
                    ZELPH_YAML_TRY((read_value<T, Kind>(r, v)));
                    rec.*Member = std::move(v);
                    return std::nullopt;
                  },
                  &list_keys<T>};
}

// A declared key that must be given ("missing field `{}`" otherwise).
template <auto Member, typename Kind = void>
constexpr Field<typename MemberPointer<decltype(Member)>::Record> required(std::string_view key) {
  return field<Member, Kind>(key, true);
}

// A declared key read by a reader of its own: Status fn(Reader&, T&).
template <auto Member, auto Fn>
constexpr Field<typename MemberPointer<decltype(Member)>::Record> field_with(std::string_view key,
                                                                            bool required = false) {
  using R = typename MemberPointer<decltype(Member)>::Record;
  using T = typename MemberPointer<decltype(Member)>::Type;
  return Field<R>{key, required, [](Reader& r, R& rec) -> Status { return Fn(r, rec.*Member); }, &list_keys<T>};
}

// Reads the first document of a text with `read`: its failure, else the
// document's syntax error, else the error for a second document. Keys that a
// record skips are noted in `unknown` when given.
Status read_document(const Document& doc, const std::function<Status(Reader&)>& read,
                     UnknownKeys* unknown = nullptr);

// Parses `text` (exactly one YAML document) into a T. The error's message is
// the reader's full text (path, message, position). The keys that its records
// skip are noted in `unknown` when given.
template <typename T>
Result<T> from_yaml(std::string_view text, UnknownKeys* unknown = nullptr) {
  Document doc = load_document(text);
  T out{};
  Status st = read_document(doc, [&out](Reader& r) { return read_value(r, out); }, unknown);
  if (st) return Error(st->text());
  return out;
}

}  // namespace zelph::yaml
