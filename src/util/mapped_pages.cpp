/*
 * Gets memory from the kernel with mmap, lines larger blocks up on 2 MiB edges and builds a
 * growable text buffer on top. MappedText reaches that memory through map_pages and unmap_pages,
 * appending into spare room and moving to a bigger mapping when it runs out. Lengths are rounded
 * to whole pages the same way on both sides, so a block must be unmapped with the size it was
 * mapped with.
 */
#include "util/mapped_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace zelph {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t page_size() {
  static const size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : size_t{4096};
  }();
  return size;
}

size_t round_up(size_t n, size_t to) {
  const size_t r = (n + to - 1) / to * to;
  // A sum that wrapped past SIZE_MAX comes out smaller than n.
  if (r < n) throw std::bad_alloc();
  return r;
}

void* map_anonymous(size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

}  // namespace

void* map_pages(size_t n) {
  n = round_up(n, page_size());
  if (n < kHugePage) return map_anonymous(n);
  // A huge page more than asked for, then trimmed so that the memory starts
  // on a huge-page edge.
  const size_t span = round_up(n + kHugePage, page_size());
  void* raw = map_anonymous(span);
  const auto at = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (at + kHugePage - 1) / kHugePage * kHugePage;
  // With n = 3 MiB the span is 5 MiB; if raw lies 1 MiB past an edge, 1 MiB is cut from each end.
  const size_t head = start - at;
  if (head > 0) ::munmap(raw, head);
  if (span - head > n) ::munmap(reinterpret_cast<void*>(start + n), span - head - n);
  void* p = reinterpret_cast<void*>(start);
  advise_huge_pages(p, n);
  return p;
}

void advise_huge_pages(void* data, size_t size) {
  const auto begin = reinterpret_cast<uintptr_t>(data);
  if (data == nullptr || size > UINTPTR_MAX - begin) return;
  const uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  // Rounds inward: 4 MiB starting 1 MiB past an edge holds one whole huge page.
  const uintptr_t end = (begin + size) / kHugePage * kHugePage;
  // A hint: without it the pages are small.
  if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void unmap_pages(void* p, size_t n) {
  if (p != nullptr) ::munmap(p, round_up(n, page_size()));
}

MappedText::MappedText(MappedText&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

MappedText& MappedText::operator=(MappedText&& o) noexcept {
  if (this != &o) {
    // Releases the old pages first, since the next line overwrites their only pointer.
    clear();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void MappedText::reserve(size_t n) {
  if (n <= capacity_) return;
  const size_t capacity = round_up(n, page_size());
  // Mapped before the old pages go, so a throw leaves the text unchanged.
  auto* fresh = static_cast<char*>(map_pages(capacity));
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  unmap_pages(data_, capacity_);
  data_ = fresh;
  capacity_ = capacity;
}

void MappedText::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) {
    if (bytes.size() > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    // With 4000 of 4096 bytes used, adding 200 reserves 8192, not 4200.
    reserve(std::max(size_ + bytes.size(), 2 * capacity_));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void MappedText::clear() {
  unmap_pages(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace zelph
