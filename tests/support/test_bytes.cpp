/*
 * Makes reproducible test data and digests. randomBytes fills each byte from the low 8 bits of a
 * Mersenne Twister seeded by the caller, so equal seeds give equal strings, and sha256Hex hashes
 * through OpenSSL's EVP interface.
 */
#include "tests/support/test_bytes.h"

#include <openssl/evp.h>

#include <random>

namespace testsupport {

std::string randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so a byte 0x3f becomes "3f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace testsupport
