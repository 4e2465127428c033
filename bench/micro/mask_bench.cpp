// Masking a payload while it is copied: the word-at-a-time masking the
// frame writer uses, next to the byte-at-a-time form it replaces.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/ws/mask.h"

namespace {

const ws::MaskKey kKey = {0x12, 0x34, 0x56, 0x78};

void maskBytewise(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] ^ kKey[i & 3];
}

void BM_MaskCopy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(n, 0xA5), dst(n);
  for (auto _ : state) {
    ws::maskCopy(dst.data(), src.data(), n, kKey, 0);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
// 4096: one write buffer's worth; 4092: the first piece of a frame (after a
// 4-byte header), so the copy starts off the word grid.
BENCHMARK(BM_MaskCopy)->Arg(7)->Arg(125)->Arg(4092)->Arg(4096)->Arg(32768);

void BM_MaskCopyUnaligned(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(n + 8, 0xA5), dst(n + 8);
  for (auto _ : state) {
    ws::maskCopy(dst.data() + 3, src.data() + 1, n, kKey, 1);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MaskCopyUnaligned)->Arg(4096);

void BM_MaskBytewise(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(n, 0xA5), dst(n);
  for (auto _ : state) {
    maskBytewise(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MaskBytewise)->Arg(4096);

}  // namespace
