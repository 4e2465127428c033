#pragma once

// Test data: bytes that differ from run to run only through a seed, and a
// digest to compare large transfers by, so that a mismatch prints two short
// lines rather than megabytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// n pseudo-random bytes from seed.
std::string randomBytes(std::size_t n, std::uint32_t seed);

// The SHA-256 of bytes in lower-case hex.
std::string sha256Hex(std::string_view bytes);

}  // namespace testsupport
