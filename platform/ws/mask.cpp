#include "platform/ws/mask.h"

#include <cstring>

namespace ws {

std::size_t maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const MaskKey& key,
                     std::size_t phase) {
  // The key rotated to the phase and repeated to 8 bytes, in memory order,
  // so that the word XOR is right whatever the byte order.
  std::uint8_t k[8];
  for (std::size_t i = 0; i < 8; ++i) k[i] = key[(phase + i) & 3];
  std::uint64_t kw;
  std::memcpy(&kw, k, sizeof kw);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, src + i, sizeof w);
    w[0] ^= kw;
    w[1] ^= kw;
    w[2] ^= kw;
    w[3] ^= kw;
    std::memcpy(dst + i, w, sizeof w);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, sizeof w);
    w ^= kw;
    std::memcpy(dst + i, &w, sizeof w);
  }
  // A multiple of 8 keeps the phase; the tail starts at k[0].
  for (std::size_t j = 0; i < n; ++i, ++j) dst[i] = src[i] ^ k[j];
  return (phase + n) & 3;
}

}  // namespace ws
