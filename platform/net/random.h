#pragma once

// The cryptographically secure random source, injectable so that handshake
// keys and frame masks are deterministic in tests.

#include <cstdint>
#include <functional>
#include <span>

#include "platform/base/error.h"

namespace net {

using RandomSource = std::function<base::Error(std::span<std::uint8_t>)>;

// Fills buf from OpenSSL's RAND_bytes.
base::Error secureRandom(std::span<std::uint8_t> buf);

}  // namespace net
