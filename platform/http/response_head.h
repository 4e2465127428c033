#pragma once

// The head of an HTTP/1.x response: status line and fields (RFC 9112
// sections 4 and 5).

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/buffered_reader.h"
#include "platform/http/header.h"

namespace http {

// The most bytes of response head that one request reads, counting every
// informational response before the final one.
inline constexpr std::size_t kMaxResponseHeadBytes = 10485760;

struct ResponseHead {
  std::string proto;   // "HTTP/1.1"
  int status = 0;      // 100..999
  std::string reason;  // the status line's text after the code; may be empty
  Header header;
};

// Parses one complete head: the status line and the field lines, each ended
// by LF (a CR before it is dropped), without the empty line that ends the
// head.
base::Result<ResponseHead> parseResponseHead(std::string_view head);

// Reads heads from r until a final one (any status but 100..199, or 101),
// skipping other informational responses. The bytes behind the final head stay
// in r. Fails when the heads together exceed limit bytes, when the connection
// ends or fails first (end-of-stream before any byte: an error wrapping
// base::kEOF; inside a head: base::kUnexpectedEOF), or when a head is
// malformed.
base::Result<ResponseHead> readResponseHead(BufferedReader& r,
                                            std::size_t limit = kMaxResponseHeadBytes);

}  // namespace http
