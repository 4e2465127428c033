/*
 * Fills the whole buffer from OpenSSL's RAND_bytes, which takes an int length, so at most INT_MAX
 * bytes per call; the first failure returns OpenSSL's queued error text.
 */
#include "platform/net/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace net {

base::Error secureRandom(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    int n = buf.size() > INT_MAX ? INT_MAX : static_cast<int>(buf.size());
    if (RAND_bytes(buf.data(), n) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return base::newError(std::string("random source failed: ") + text);
    }
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace net
