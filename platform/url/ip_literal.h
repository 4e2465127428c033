#pragma once

// Text forms of IP addresses as they may stand in brackets in a URL host.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace url {

struct IPv6Literal {
  std::array<std::uint8_t, 16> bytes{};
  std::string zone;  // the text after "%", empty when there is none
};

// A dotted-quad IPv4 address: four decimal fields of 0 to 255, without
// leading zeros (which some resolvers would read as octal).
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text);

// An IPv6 address in the text form of RFC 4291 section 2.2: eight fields of
// one to four hex digits, at most one "::" standing for one or more zero
// fields, optionally a dotted-quad IPv4 tail in place of the last two fields,
// and optionally "%" followed by a non-empty zone.
// Error: "invalid IPv6 address %q: reason".
base::Result<IPv6Literal> parseIPv6(std::string_view text);

}  // namespace url
