// The beginnings and ends of a folded word that may stand for it: a name
// written with an honorific, a particle or an ending. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace zelph {

// The longest word a beginning or an end of which may stand for it counts
// with: names are short, and the parts tried stay within it.
inline constexpr size_t kMaxAffixLetters = 64;

// Receives one beginning or end of a word; true ends the walk.
using AffixSink = bool (*)(void* context, std::string_view part);

// Calls sink(context, part) for every beginning and end of the folded word
// `w` that may stand for it (at least three letters, at least half of the
// word's characters, fewer than the word's, at most kMaxAffixLetters), the
// longest first, until it returns true; true then.
bool word_affixes_to(std::string_view w, AffixSink sink, void* context);

template <typename F>
bool word_affixes(std::string_view w, F&& f) {
  using Fn = std::remove_reference_t<F>;
  return word_affixes_to(
      w, [](void* c, std::string_view part) -> bool { return (*static_cast<Fn*>(c))(part); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

}  // namespace zelph
