#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "util/block_arena.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/mapped_pages.hpp"

namespace zelph {
namespace {

namespace json = boost::json;

constexpr size_t kHuge = size_t{2} << 20;

TEST(MapPages, FreshZeroedMemoryAlignedToAHugePageWhenLarge) {
  for (size_t n : {size_t{1}, size_t{4096}, size_t{5000}, kHuge - 1, kHuge, 3 * kHuge + 17}) {
    SCOPED_TRACE(n);
    auto* p = static_cast<unsigned char*>(map_pages(n));
    ASSERT_NE(p, nullptr);
    if (n >= kHuge) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHuge, 0u);
    }
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[n - 1], 0);
    std::memset(p, 0xAB, n);
    unmap_pages(p, n);
  }
}

// Appends in every size, across the small-to-huge edge: the text is what
// was appended, in order, whatever was reserved before.
TEST(MappedText, AppendsReservesAndMoves) {
  for (size_t reserved : {size_t{0}, size_t{10}, size_t{3} << 20}) {
    SCOPED_TRACE(reserved);
    MappedText text;
    text.reserve(reserved);
    std::string want;
    for (size_t size : {size_t{1}, size_t{0}, size_t{4095}, size_t{70000}, kHuge + 5, size_t{3}}) {
      std::string piece(size, static_cast<char>('a' + want.size() % 26));
      text.append(piece);
      want += piece;
      ASSERT_EQ(text.size(), want.size());
    }
    EXPECT_TRUE(text.view() == want);

    MappedText moved(std::move(text));
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(moved.view() == want);
    MappedText other;
    other.append("replaced");
    other = std::move(moved);
    EXPECT_TRUE(other.view() == want);
    other.clear();
    EXPECT_TRUE(other.empty());
    other.append("again");
    EXPECT_EQ(other.view(), "again");
  }
}

// Pieces of every size and alignment come from the arena, and a value
// parsed into it is the value the text holds.
TEST(BlockArena, HoldsAParsedValueOfSmallAndLargePieces) {
  BlockArena arena;  // outlives the value below
  for (size_t align : {size_t{1}, size_t{8}, size_t{16}, size_t{64}}) {
    void* p = arena.allocate(3, align);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    std::memset(p, 1, 3);
  }
  void* big = arena.allocate(BlockArena::kBlockSize + 1, 16);  // a mapping of its own
  std::memset(big, 1, BlockArena::kBlockSize + 1);

  std::string text = "{\"rows\":[";
  for (int i = 0; i < 20000; ++i) text += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"note\":\"row\"}";
  text += "],\"long\":\"" + std::string(BlockArena::kBlockSize, 'x') + "\"}";
  Result<json::value> parsed = parse_json(text, json::storage_ptr(&arena));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(write_json(*parsed), text);
  EXPECT_EQ(parsed->storage().get(), &arena);
  EXPECT_GT(arena.mapped_bytes(), 2 * BlockArena::kBlockSize);
}

}  // namespace
}  // namespace zelph
