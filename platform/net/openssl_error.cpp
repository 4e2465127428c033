/*
 * Turns the calling thread's pending OpenSSL errors into one message, keeping the oldest and
 * discarding the rest.
 */
#include "platform/net/openssl_error.h"

#include <openssl/err.h>

namespace net {

std::string takeOpensslError(const char* fallback) {
  unsigned long first = ERR_get_error();
  if (first == 0) return fallback;
  ERR_clear_error();
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  char text[256];
  ERR_error_string_n(first, text, sizeof text);
  return text;
}

}  // namespace net
