// Word tokens and hashed features of the native decision models. Training
// and prediction both go through these two functions, so a model always sees
// the same ids for the same text. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelph {

// The words of `text`, in order, repeats kept, each lower-cased with full
// Unicode lower-casing. A word is a run of characters that are alphabetic,
// numeric (Nd, Nl, No) or one of "<", ">", "_", so the placeholders of a
// question shape ("<num>") stay whole words. Invalid UTF-8 separates words.
std::vector<std::string> tokenize_words(std::string_view text);

// The id of one feature text: the low 16 bits of its stable hash (bytes then
// 0xFF). Always below 65536.
uint32_t native_feature_id(std::string_view feature_text);

// The id of the unigram feature "u:" + `token`, the one coverage looks up.
uint32_t unigram_feature_id(std::string_view token);

// The feature ids of `text`, ascending and unique: the bias feature
// ("__bias__"), every word ("u:" + word) and every pair of neighbouring
// words ("b:" + word + " " + next). Never empty.
std::vector<uint32_t> native_features(std::string_view text);

}  // namespace zelph
