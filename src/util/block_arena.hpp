// A memory resource for one large JSON value read from a peer (an executor's
// reply of tens of megabytes): pieces are bumped out of blocks from
// map_pages (util/mapped_pages.hpp), nothing is freed piece by piece, and
// the blocks go back to the system when the arena goes.
//
// Why not the general allocator: such a value is millions of small pieces,
// and an allocator with per-thread heaps keeps what a thread freed for that
// thread's own later use, so a value freed on one pool thread stays
// resident while the next one is built on another; and the allocator's
// small pages make building and freeing it cost what mapped_pages.hpp
// describes.
#pragma once

#include <boost/json/memory_resource.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace zelph {

class BlockArena final : public boost::json::memory_resource {
 public:
  // Each block's size; a piece larger than a quarter of it gets a mapping
  // of its own.
  static constexpr size_t kBlockSize = size_t{4} << 20;

  BlockArena() = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena() override;

  // Bytes mapped so far (pages that were never touched included).
  size_t mapped_bytes() const { return mapped_; }

 private:
  void* do_allocate(size_t n, size_t align) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  std::vector<std::pair<void*, size_t>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
  size_t mapped_ = 0;
};

}  // namespace zelph

namespace boost::json {
template <>
struct is_deallocate_trivial<zelph::BlockArena> : std::true_type {};
}  // namespace boost::json
