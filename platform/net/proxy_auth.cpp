/*
 * Builds Basic credentials for a Proxy-Authorization header by base64-encoding username, colon and
 * password with OpenSSL.
 */
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "platform/net/proxy.h"

namespace net {

std::string basicAuth(const url::Userinfo& u) {
  std::string plain = u.username + ":" + (u.hasPassword ? u.password : std::string());
  // EVP_EncodeBlock writes 4 characters per 3 bytes (rounded up) and a NUL.
  std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  return "Basic " + std::string(reinterpret_cast<const char*>(out.data()),
                                static_cast<std::size_t>(n < 0 ? 0 : n));
}

}  // namespace net
