#include "util/block_arena.hpp"

#include <cstdint>

#include "util/mapped_pages.hpp"

namespace zelph {

BlockArena::~BlockArena() {
  for (const auto& [p, n] : blocks_) unmap_pages(p, n);
}

void* BlockArena::do_allocate(size_t n, size_t align) {
  const auto at = reinterpret_cast<uintptr_t>(next_);
  const size_t pad = (align - at % align) % align;
  if (next_ != nullptr && pad <= left_ && n <= left_ - pad) {
    char* p = next_ + pad;
    next_ = p + n;
    left_ -= pad + n;
    return p;
  }
  // Room for the record first, so that a mapping is never left unrecorded.
  if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 8);
  if (n > kBlockSize / 4) {
    // Mappings are page-aligned, more than any piece asks for.
    void* p = map_pages(n);
    blocks_.emplace_back(p, n);
    mapped_ += n;
    return p;
  }
  void* block = map_pages(kBlockSize);
  blocks_.emplace_back(block, kBlockSize);
  mapped_ += kBlockSize;
  next_ = static_cast<char*>(block) + n;
  left_ = kBlockSize - n;
  return block;
}

}  // namespace zelph
