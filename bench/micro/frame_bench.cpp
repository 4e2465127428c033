// Frame encoding and decoding through a relay connection, over transports
// that cost nothing (a sink, and a source that replays encoded frames), so
// that what is measured is the frame path itself: locks, hand-overs to the
// watchdog, masking keys, masking, the write and read buffers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/net/write_more.h"
#include "platform/ws/frame_header.h"
#include "platform/ws/relay_conn.h"
#include "platform/ws/stream_view.h"

namespace {

// Takes every write; reads end at once.
class SinkConn : public net::Conn {
 public:
  base::IoResult read(std::span<std::uint8_t>) override { return {0, base::kEOF}; }
  base::IoResult write(std::span<const std::uint8_t> buf) override {
    bytes_ += buf.size();
    return {buf.size(), {}};
  }
  base::Error close() override { return {}; }

 private:
  std::size_t bytes_ = 0;
};

// The same, offering writeMore as the TCP and TLS connections do.
class SinkMoreConn final : public SinkConn, public net::WriteMore {
 public:
  base::IoResult writeMore(std::span<const std::uint8_t> buf) override { return write(buf); }
};

// Replays the same encoded frames for ever, as many bytes per read as asked.
class ReplayConn : public net::Conn {
 public:
  explicit ReplayConn(std::string wire) : wire_(std::move(wire)) {}
  base::IoResult read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), wire_.size() - pos_);
    std::memcpy(buf.data(), wire_.data() + pos_, n);
    pos_ = (pos_ + n) % wire_.size();
    return {n, {}};
  }
  base::IoResult write(std::span<const std::uint8_t> buf) override { return {buf.size(), {}}; }
  base::Error close() override { return {}; }

 private:
  const std::string wire_;
  std::size_t pos_ = 0;
};

// An unmasked binary frame, as the relay sends it.
std::string serverFrame(std::size_t size) {
  ws::FrameHeader h;
  h.opcode = ws::kOpBinary;
  h.length = static_cast<std::int64_t>(size);
  std::uint8_t header[ws::kMaxHeaderSize];
  const std::size_t n = ws::encodeFrameHeader(h, header);
  std::string out(reinterpret_cast<const char*>(header), n);
  out.append(size, '\x5a');
  return out;
}

void BM_EncodeFrameHeader(benchmark::State& state) {
  ws::FrameHeader h;
  h.opcode = ws::kOpBinary;
  h.masked = true;
  h.key = {1, 2, 3, 4};
  h.length = state.range(0);
  std::uint8_t out[ws::kMaxHeaderSize];
  std::size_t n = 0;
  for (auto _ : state) {
    n = ws::encodeFrameHeader(h, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeFrameHeader)->Arg(1)->Arg(32768)->Arg(65536);

// One binary frame per write, as the bridge sends adbd's chunks.
template <class Transport>
void writeFrames(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto conn = ws::RelayConn::make(std::make_unique<Transport>(), "", ws::ConnOptions{});
  ws::StreamView view(base::Context::background(), conn);
  std::vector<std::uint8_t> payload(size, 0x5a);
  for (auto _ : state) {
    base::IoResult r = view.write(payload);
    if (r.err) state.SkipWithError(r.err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_WriteFrame(benchmark::State& state) { writeFrames<SinkConn>(state); }
BENCHMARK(BM_WriteFrame)->Arg(1)->Arg(4096)->Arg(32768);

void BM_WriteFrameWriteMore(benchmark::State& state) { writeFrames<SinkMoreConn>(state); }
BENCHMARK(BM_WriteFrameWriteMore)->Arg(32768);

// Stream-view reads of 32768 bytes, as the bridge reads the relay's frames.
void BM_ReadFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string wire;
  while (wire.size() < (1u << 20)) wire += serverFrame(size);
  auto conn =
      ws::RelayConn::make(std::make_unique<ReplayConn>(std::move(wire)), "", ws::ConnOptions{});
  ws::StreamView view(base::Context::background(), conn);
  std::vector<std::uint8_t> buf(32768);
  std::size_t bytes = 0;
  for (auto _ : state) {
    base::IoResult r = view.read(buf);
    if (r.err) state.SkipWithError(r.err.message().c_str());
    bytes += r.n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadFrame)->Arg(1)->Arg(4096)->Arg(32768);

}  // namespace
