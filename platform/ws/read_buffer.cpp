#include "platform/ws/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace ws::detail {

namespace {
// A transport that returns neither bytes nor an error would make readFull
// spin; it is reported instead.
const base::Error& noProgress() {
  static const base::Error err = base::newError("transport read returned no data and no error");
  return err;
}
}  // namespace

ReadBuffer::ReadBuffer(net::Conn& transport, std::string_view initial)
    : transport_(transport),
      scatter_(dynamic_cast<net::ScatterRead*>(&transport)),
      cap_(std::max(kBufferSize, initial.size())) {
  buf_.reset(new std::uint8_t[cap_]);
  std::memcpy(buf_.get(), initial.data(), initial.size());
  end_ = initial.size();
}

base::IoResult ReadBuffer::readTransport(std::span<std::uint8_t> first,
                                         std::span<std::uint8_t> second) {
  base::IoResult r = second.empty() ? transport_.read(first) : scatter_->readScatter(first, second);
  if (r.n == 0 && !r.err) r.err = noProgress();
  return r;
}

base::Error ReadBuffer::fill() {
  start_ = 0;
  base::IoResult r = readTransport({buf_.get(), cap_});
  end_ = r.n;
  return r.err;
}

base::IoResult ReadBuffer::readFull(std::span<std::uint8_t> dst) {
  std::size_t got = 0;
  base::Error err;
  while (got < dst.size()) {
    if (start_ < end_) {
      std::size_t n = std::min(end_ - start_, dst.size() - got);
      std::memcpy(dst.data() + got, buf_.get() + start_, n);
      start_ += n;
      got += n;
      continue;
    }
    if (err) break;
    const std::size_t need = dst.size() - got;
    if (need >= cap_ && scatter_ != nullptr) {
      // The bytes land where they belong, and whatever follows them fills
      // the (empty) buffer in the same read.
      base::IoResult r = readTransport(dst.subspan(got), {buf_.get(), cap_});
      const std::size_t mine = std::min(r.n, need);
      got += mine;
      start_ = 0;
      end_ = r.n - mine;
      err = r.err;
    } else if (need >= cap_) {
      // Large reads skip the buffer: the bytes land where they belong.
      base::IoResult r = readTransport(dst.subspan(got));
      got += r.n;
      err = r.err;
    } else {
      err = fill();  // the bytes it took are copied on the next turn
    }
  }
  if (got == dst.size()) return {got, {}};
  if (base::is(err, base::kEOF)) err = got == 0 ? base::kEOF : base::kUnexpectedEOF;
  return {got, err};
}

base::Error ReadBuffer::discard(std::uint64_t n) {
  bool any = false;
  while (n > 0) {
    if (start_ == end_) {
      if (base::Error err = fill()) {
        // fill() may have taken bytes along with the error.
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - start_, n));
        start_ += k;
        n -= k;
        any = any || k > 0;
        if (n == 0) return {};
        if (base::is(err, base::kEOF)) return any ? base::kUnexpectedEOF : base::kEOF;
        return err;
      }
    }
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - start_, n));
    start_ += k;
    n -= k;
    any = true;
  }
  return {};
}

void ReadBuffer::release() {
  buf_.reset();
  start_ = end_ = 0;
}

}  // namespace ws::detail
