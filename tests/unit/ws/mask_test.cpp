/*
 * Checks maskCopy against the plain byte-by-byte definition, including when source and destination
 * are the same buffer. maskCopy XORs n source bytes into the destination, using key bytes from key
 * index phase on, and returns the next phase.
 */
#include "platform/ws/mask.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ws {
namespace {

// Word-at-a-time masking must equal the byte-by-byte definition for every
// length, starting phase and (mis)alignment of source and destination.
TEST(Mask, MatchesBytewiseDefinition) {
  const MaskKey key{0xA1, 0x5B, 0x00, 0xFF};
  std::vector<std::uint8_t> src(128 + 16), dst(128 + 16);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // srcOff takes 0, 3 and 6, and dstOff takes 0 and 5, giving mixed misalignments. The returned
  // phase is checked too: phase 3 with n 6 must give (3 + 6) % 4 = 1.
  for (std::size_t n = 0; n <= 100; ++n) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      for (std::size_t srcOff = 0; srcOff < 8; srcOff += 3) {
        for (std::size_t dstOff = 0; dstOff < 8; dstOff += 5) {
          // Filling dst with 0xEE makes a sentinel, so the byte just after the n written ones
          // shows any overrun.
          std::fill(dst.begin(), dst.end(), 0xEE);
          std::size_t next = maskCopy(dst.data() + dstOff, src.data() + srcOff, n, key, phase);
          ASSERT_EQ(next, (phase + n) % 4);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(dst[dstOff + i], src[srcOff + i] ^ key[(phase + i) % 4])
                << "n=" << n << " phase=" << phase << " i=" << i;
          }
          ASSERT_EQ(dst[dstOff + n], 0xEE) << "wrote past the end";
        }
      }
    }
  }
}

TEST(Mask, InPlaceUndoesItself) {
  const MaskKey key{1, 2, 3, 4};
  // 77 bytes is not a multiple of 4 or 8, so the bytes after the last whole word are covered too.
  std::vector<std::uint8_t> data(77);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  const auto original = data;
  maskCopy(data.data(), data.data(), data.size(), key, 0);
  EXPECT_NE(data, original);
  maskCopy(data.data(), data.data(), data.size(), key, 0);
  EXPECT_EQ(data, original);
}

}  // namespace
}  // namespace ws
