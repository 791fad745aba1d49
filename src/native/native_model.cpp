/*
 * Turns native decision models into JSON text and back, and derives the index that prediction
 * looks weights up in. Text passes through a JsonReader into a NativeModel, is checked as a whole
 * and is indexed last; a models file repeats this for each named model. Writing leaves the index
 * out, since labels and weights are enough to rebuild it. The functions keep no state between
 * calls.
 */
#include "native/native_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace {

// Ids 0 to 65535 index the per-id tables directly; a larger id is kept when a record is read or
// written, but left out of the index.
constexpr uint32_t kIdSpace = 65536;

// The object form requires four fields; the array form the first six (the
// two optional numbers stand between required ones), known_words may end
// either form early.
constexpr std::array<JsonField, 7> kModelObjectFields = {{
    {"labels", true},
    {"weights", true},
    {"trained_on", true},
    {"holdout_accuracy", false},
    {"recommended_threshold", false},
    {"trained_at_ms", true},
    {"known_words", false},
}};
// A field's place here is the number read_native_model_at switches on, so both tables and the
// switch must keep one order.
constexpr std::array<JsonField, 7> kModelArrayFields = {{
    {"labels", true},
    {"weights", true},
    {"trained_on", true},
    {"holdout_accuracy", true},
    {"recommended_threshold", true},
    {"trained_at_ms", true},
    {"known_words", false},
}};
constexpr std::array<JsonField, 3> kModelFileFields = {{
    {"format", true},
    {"exported_at_ms", true},
    {"models", true},
}};

// Keys repeated inside one object: the later value wins.
void settle_table(WeightTable& t) {
  // Only a stable sort keeps entries of one id in reading order, which lets the later one win
  // below: 5:a, 3:b, 5:c becomes 3:b, 5:a, 5:c and then 3:b, 5:c.
  std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  WeightTable out;
  out.reserve(t.size());
  for (const auto& e : t) {
    if (!out.empty() && out.back().first == e.first) {
      out.back().second = e.second;
    } else {
      out.push_back(e);
    }
  }
  t = std::move(out);
}

Result<void> read_weight_table(JsonReader& r, WeightTable& table) {
  table.clear();
  bool sorted = true;
  ZELPH_TRY(read_map_u32_keys(r, [&](uint32_t id) -> Result<void> {
    ZELPH_TRY_ASSIGN(float w, read_f32(r));
    if (!std::isfinite(w)) return r.data_error(fmt::format("invalid value: weight of feature {} is not finite", id));
    // Ascending input, the form write_model gives a settled table, skips the sort. An equal id
    // clears the flag too, so repeats also reach settle_table.
    if (!table.empty() && table.back().first >= id) sorted = false;
    table.emplace_back(id, w);
    return {};
  }));
  if (!sorted) settle_table(table);
  return {};
}

// The relations between fields that prediction and coverage rely on.
Result<void> check_model(JsonReader& r, const NativeModel& m) {
  if (m.weights.size() != m.labels.size())
    return r.data_error(
        fmt::format("invalid value: {} weight tables for {} labels", m.weights.size(), m.labels.size()));
  // known_word_coverage does a binary search in this list, which needs the order. Equal neighbours
  // such as 7, 7 fail as well; a list of zero or one id passes.
  for (size_t i = 1; i < m.known_words.size(); ++i) {
    if (m.known_words[i - 1] >= m.known_words[i])
      return r.data_error("invalid value: known_words are not strictly ascending");
  }
  return {};
}

Result<NativeModel> read_native_model_at(JsonReader& r) {
  NativeModel m;
  const bool array_form = r.peek() == '[';
  const JsonRecordSpec spec{"NativeModel", array_form ? std::span<const JsonField>(kModelArrayFields)
                                                      : std::span<const JsonField>(kModelObjectFields)};
  ZELPH_TRY(read_record(r, spec, [&](size_t field) -> Result<void> {
    switch (field) {
      case 0:
        return read_into(r, m.labels);
      case 1:
        m.weights.clear();
        return read_array(r, "a sequence", [&](size_t) -> Result<void> {
          WeightTable t;
          ZELPH_TRY(read_weight_table(r, t));
          m.weights.push_back(std::move(t));
          return {};
        });
      case 2:
        return read_into(r, m.trained_on);
      case 3:
        return read_into(r, m.holdout_accuracy);
      case 4:
        return read_into(r, m.recommended_threshold);
      case 5:
        return read_into(r, m.trained_at_ms);
      default:
        return read_into(r, m.known_words);
    }
  }));
  // Checked only once the record is complete, because an object may bring weights before labels.
  ZELPH_TRY(check_model(r, m));
  return m;
}

void write_model(JsonTextWriter& w, const NativeModel& m) {
  w.begin_object();
  w.key("labels");
  w.begin_array();
  for (const std::string& l : m.labels) w.string(l);
  w.end_array();
  w.key("weights");
  w.begin_array();
  for (const WeightTable& t : m.weights) {
    w.begin_object();
    for (const auto& [id, weight] : t) {
      w.key(std::to_string(id));
      // JSON has no notation for NaN or infinity, so such a weight becomes null to keep the text
      // valid.
      if (std::isfinite(weight)) {
        w.number(json_f32_value(weight));
      } else {
        w.null();
      }
    }
    w.end_object();
  }
  w.end_array();
  w.key("trained_on");
  w.unsigned_integer(m.trained_on);
  w.key("holdout_accuracy");
  if (m.holdout_accuracy) {
    w.number(*m.holdout_accuracy);
  } else {
    w.null();
  }
  w.key("recommended_threshold");
  if (m.recommended_threshold) {
    w.number(*m.recommended_threshold);
  } else {
    w.null();
  }
  w.key("trained_at_ms");
  w.integer(m.trained_at_ms);
  w.key("known_words");
  w.begin_array();
  for (uint32_t id : m.known_words) w.unsigned_integer(id);
  w.end_array();
  w.end_object();
}

}  // namespace

// Counts first, then places: one pass counts the entries of each id, the loop over ids picks a
// dense row or a postings range, and a second pass writes each weight into its slot.
std::shared_ptr<const NativeModelIndex> build_native_index(const NativeModel& model) {
  auto index = std::make_shared<NativeModelIndex>();
  const size_t labels = model.labels.size();
  index->label_count = labels;
  // An unchecked record may hold more or fewer tables than labels; only positions that have both
  // are indexed.
  const size_t tables = std::min(labels, model.weights.size());
  std::vector<uint32_t> count(kIdSpace, 0);
  for (size_t c = 0; c < tables; ++c)
    for (const auto& [id, w] : model.weights[c])
      if (id < kIdSpace) ++count[id];
  index->dense_row.assign(kIdSpace, NativeModelIndex::kNoRow);
  index->offsets.assign(kIdSpace + 1, 0);
  uint32_t rows = 0;
  // With 5 labels, an id with 3 entries gets a row, since 2 * 3 >= 5: its 5 floats take 20 bytes,
  // against 24 for three 8-byte postings. An id with 2 entries stays in postings.
  for (uint32_t f = 0; f < kIdSpace; ++f) {
    // A dense row costs no more memory than the postings it replaces.
    if (labels >= 2 && count[f] > 0 && 2 * size_t{count[f]} >= labels) {
      index->dense_row[f] = rows++;
      // Zeroed so that the offsets reserve no postings for this id: its range stays empty, with
      // offsets[f + 1] equal to offsets[f].
      count[f] = 0;
    }
    index->offsets[f + 1] = index->offsets[f] + count[f];
  }
  index->dense.assign(size_t{rows} * labels, 0.0f);
  index->postings.resize(index->offsets[kIdSpace]);
  // The next free slot of each id, starting at the beginning of its range; the closing offset
  // starts no id and is left out.
  std::vector<uint32_t> fill(index->offsets.begin(), index->offsets.end() - 1);
  for (size_t c = 0; c < tables; ++c) {
    for (const auto& [id, w] : model.weights[c]) {
      if (id >= kIdSpace) continue;
      const uint32_t row = index->dense_row[id];
      if (row != NativeModelIndex::kNoRow) {
        index->dense[size_t{row} * labels + c] = w;
      } else {
        // Labels are visited by ascending position, so each id's postings end up ordered by label.
        index->postings[fill[id]++] = {static_cast<uint32_t>(c), w};
      }
    }
  }
  index->label_positions.reserve(labels);
  for (size_t c = 0; c < labels; ++c) {
    // emplace keeps the first position of a repeated label
    if (!index->label_positions.emplace(model.labels[c], static_cast<uint32_t>(c)).second)
      index->unique_labels = false;
  }
  return index;
}

void index_native_model(NativeModel& model) { model.index = build_native_index(model); }

std::string write_native_model(const NativeModel& model) {
  std::string out;
  JsonTextWriter w(out);
  write_model(w, model);
  return out;
}

std::string write_models_file(const ModelsFile& file) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.member("format", file.format);
  w.key("exported_at_ms");
  w.unsigned_integer(file.exported_at_ms);
  w.key("models");
  w.begin_object();
  for (const auto& [name, model] : file.models) {
    w.key(name);
    write_model(w, model);
  }
  w.end_object();
  w.end_object();
  return out;
}

Result<NativeModel> parse_native_model(std::string_view text) {
  JsonReader r(text);
  ZELPH_TRY_ASSIGN(NativeModel m, read_whole(r, [](JsonReader& rr) { return read_native_model_at(rr); }));
  index_native_model(m);
  return m;
}

Result<ModelsFile> read_models_file(std::string_view text) {
  JsonReader r(text);
  auto read = [](JsonReader& rr) -> Result<ModelsFile> {
    ModelsFile f;
    // A fresh ModelsFile already carries the accepted format; clearing it makes the later check
    // depend on the text alone.
    f.format.clear();
    ZELPH_TRY(read_record(rr, JsonRecordSpec{"ModelsFile", kModelFileFields}, [&](size_t field) -> Result<void> {
      switch (field) {
        case 0:
          return read_into(rr, f.format);
        case 1:
          return read_into(rr, f.exported_at_ms);
        default:
          f.models.clear();
          return read_map(rr, [&](std::string&& name) -> Result<void> {
            ZELPH_TRY_ASSIGN(NativeModel m, read_native_model_at(rr));
            f.models.insert_or_assign(std::move(name), std::move(m));
            return {};
          });
      }
    }));
    return f;
  };
  ZELPH_TRY_ASSIGN(ModelsFile file, read_whole(r, read));
  // Tested after the whole text was read, so broken JSON is reported first, and before indexing,
  // so a refused file builds no index.
  if (file.format != kModelsFileFormat) return Error(fmt::format("unsupported models file format {}", file.format));
  for (auto& [name, model] : file.models) index_native_model(model);
  return file;
}

// Stops at the first NaN or infinity; a model without weights passes.
bool native_weights_finite(const NativeModel& model) {
  for (const WeightTable& t : model.weights)
    for (const auto& e : t)
      if (!std::isfinite(e.second)) return false;
  return true;
}

boost::json::array strings_to_json_array(const std::vector<std::string>& texts) {
  boost::json::array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

boost::json::object native_model_summary(const NativeModel& model) {
  boost::json::object o;
  o["labels"] = strings_to_json_array(model.labels);
  o["trained_on"] = model.trained_on;
  o["holdout_accuracy"] = json_opt_f64(model.holdout_accuracy);
  o["recommended_threshold"] = json_opt_f64(model.recommended_threshold);
  return o;
}

}  // namespace zelph
