#pragma once

// Reads the body of a response as its head frames it (RFC 9112 section 6):
// none, a declared length, chunked, or up to the end of the connection.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/http/buffered_reader.h"
#include "platform/http/response_head.h"

namespace http {

struct BodyFraming {
  enum class Kind {
    kNone,        // 1xx, 204 and 304 carry no body
    kLength,      // Content-Length
    kChunked,     // Transfer-Encoding ending in chunked
    kUntilClose,  // neither: the body ends with the connection
  };
  Kind kind = Kind::kNone;
  std::uint64_t length = 0;  // for kLength

  // The declared length, if the body has one (kNone counts as 0).
  std::optional<std::uint64_t> declared() const;
};

// How the response's body is framed; an error for a Content-Length that is
// not a number or that disagrees with itself.
base::Result<BodyFraming> bodyFraming(const ResponseHead& head);

class BodyReader {
 public:
  BodyReader(BufferedReader& in, BodyFraming framing) : in_(&in), framing_(framing) {
    remaining_ = framing.length;
  }

  // Like net::Conn::read; base::kEOF at the body's end. A connection that
  // ends before a declared or chunked body does gives base::kUnexpectedEOF.
  base::IoResult read(std::span<std::uint8_t> out);

 private:
  base::Error nextChunk();
  base::Result<std::string> readLine();

  enum class Chunk { kSize, kData, kDone };
  BufferedReader* in_;
  BodyFraming framing_;
  std::uint64_t remaining_ = 0;
  Chunk chunk_ = Chunk::kSize;
};

}  // namespace http
