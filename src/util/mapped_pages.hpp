// Memory mapped straight from the system for the few buffers of tens of
// megabytes the gateway may hold (a large reply's text and its parsed value).
//
// Why not the general allocator: memory it gives back is returned to the
// system page by page, and on a busy machine (a virtual one above all) each
// of those tens of thousands of page-table updates and the cache flushes
// they need stall every thread of the process, the shards included, for tens
// of milliseconds. Mapped here, a buffer of 2 MiB or more is offered to the
// kernel as huge pages, so filling it and giving it back cost a few dozen
// page faults and updates instead; where the kernel does not use huge pages
// the buffer works the same, just without that saving.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelph {

// `n` bytes (n > 0) of zeroed, page-aligned memory, aligned to a huge page
// when n is at least one. Throws std::bad_alloc when the system refuses.
void* map_pages(size_t n);
// Gives back what map_pages(n) returned.
void unmap_pages(void* p, size_t n);

// Offers the kernel huge pages for the whole huge pages inside
// [data, data + size) of memory the general allocator gave (a request body
// received into a string of megabytes): filled on a network thread page by
// page, such a buffer cost more in page faults than in copying (18 MB: 67 ms
// against 1.5 ms on a virtual machine). A hint only: nothing changes for a
// buffer with no whole huge page inside or a kernel that declines, and the
// parts before the first and after the last huge-page edge keep small pages.
void advise_huge_pages(void* data, size_t size);

// A text written once by appending and then read as a whole, in mapped
// pages. Move-only; the pages go back when it is cleared or destroyed.
class MappedText {
 public:
  MappedText() = default;
  MappedText(MappedText&& o) noexcept;
  MappedText& operator=(MappedText&& o) noexcept;
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText() { clear(); }

  // Room for at least `n` bytes in all.
  void reserve(size_t n);
  // Grows the room by doubling when the bytes do not fit.
  void append(std::string_view bytes);
  void clear();

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace zelph
