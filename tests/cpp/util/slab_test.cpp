// LooseSlab: elements read by value at any address, owned or kept alive by a keeper.
#include "util/slab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using torvel::util::LooseSlab;

namespace {

const std::vector<float> kValues = {1.5f, -0.0f, 3e38f, -7.25f, 1e-45f};

}  // namespace

// The same elements at every byte offset of a buffer, with bytes before and after them that
// must not be read as elements.
TEST(LooseSlab, ElementsAtEveryOffset) {
  for (std::size_t offset = 0; offset < 8; ++offset) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(offset + kValues.size() * 4 + 3, 0xAB);
    std::memcpy(buffer->data() + offset, kValues.data(), kValues.size() * 4);
    // Two stray bytes after the elements: a partial element is not one.
    const LooseSlab<float> slab(std::span<const std::uint8_t>(buffer->data() + offset, kValues.size() * 4 + 2),
                                buffer);
    ASSERT_EQ(slab.size(), kValues.size()) << offset;
    EXPECT_EQ(slab.size_bytes(), kValues.size() * 4) << offset;
    EXPECT_EQ(slab.bytes(), buffer->data() + offset) << offset;
    for (std::size_t i = 0; i < kValues.size(); ++i) {
      const float got = slab[i];
      EXPECT_EQ(std::memcmp(&got, &kValues[i], 4), 0) << offset << " " << i;
    }
    EXPECT_EQ(std::vector<float>(slab.begin(), slab.end()), kValues) << offset;
    EXPECT_TRUE(slab == kValues) << offset;
    std::vector<float> tail(3);
    slab.copy_out(2, tail);
    EXPECT_EQ(tail, (std::vector<float>(kValues.begin() + 2, kValues.end()))) << offset;
  }
}

// The keeper outlives the slab's source: copies share it, an owned vector is kept by the slab.
TEST(LooseSlab, KeepsItsBytesAlive) {
  LooseSlab<std::uint32_t> copy;
  {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(9, 0);
    const std::uint32_t v = 0xDEADBEEF;
    std::memcpy(buffer->data() + 1, &v, 4);
    const LooseSlab<std::uint32_t> slab(std::span<const std::uint8_t>(buffer->data() + 1, 8), buffer);
    copy = slab;
  }
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0], 0xDEADBEEFu);
  EXPECT_EQ(copy[1], 0u);

  const LooseSlab<float> owned{std::vector<float>(kValues)};
  EXPECT_TRUE(owned == kValues);
  EXPECT_TRUE(owned == LooseSlab<float>(kValues));
  const LooseSlab<float> empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());
  std::vector<float> none;
  empty.copy_out(0, none);  // nothing copied, not even from a null pointer
  EXPECT_TRUE(LooseSlab<float>(std::vector<float>{}).empty());
}
