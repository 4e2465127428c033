#pragma once

// IP addresses as values, for matching hosts against addresses and address
// blocks: dotted-quad IPv4 and textual IPv6 (RFC 4291) without brackets; an
// IPv6 zone is accepted and dropped.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace net {

struct IpLiteral {
  bool v4 = false;                   // an IPv4 address (also one written as ::ffff:a.b.c.d)
  std::array<std::uint8_t, 16> b{};  // network order; an IPv4 address uses b[0..3]

  std::size_t size() const { return v4 ? 4 : 16; }
  bool isLoopback() const;
  friend bool operator==(const IpLiteral&, const IpLiteral&) = default;
};

// The address that text spells, or nullopt when it is no IP literal.
// IPv4-mapped IPv6 addresses come out as IPv4 so both spellings compare equal.
std::optional<IpLiteral> parseIpLiteral(std::string_view text);

// An address block "addr/bits".
struct IpBlock {
  IpLiteral base;
  int bits = 0;
  bool contains(const IpLiteral& ip) const;
};

// The block that text spells in CIDR notation, or nullopt.
std::optional<IpBlock> parseCidr(std::string_view text);

}  // namespace net
