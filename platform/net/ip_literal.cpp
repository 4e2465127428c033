/*
 * Parses IP address text into fixed 16-byte values and tests them against CIDR blocks.
 * parseIpLiteral folds IPv4-mapped IPv6 into the IPv4 form, so the defaulted equality and
 * IpBlock::contains see one spelling. parseCidr builds on it and converts a v4-mapped prefix
 * length into an IPv4 one.
 */
#include "platform/net/ip_literal.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/url/ip_literal.h"

namespace net {

namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool IpLiteral::isLoopback() const {
  if (v4) return b[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return b == kV6Loopback;
}

std::optional<IpLiteral> parseIpLiteral(std::string_view text) {
  IpLiteral ip;
  // Text without a colon can only be IPv4; anything with one goes to the IPv6 parser.
  if (text.find(':') == std::string_view::npos) {
    auto v4 = url::parseIPv4(text);
    if (!v4) return std::nullopt;
    std::copy(v4->begin(), v4->end(), ip.b.begin());
    ip.v4 = true;
    return ip;
  }
  auto v6 = url::parseIPv6(text);
  if (!v6.ok()) return std::nullopt;
  ip.b = v6.value().bytes;  // a zone only scopes a link-local address; it is dropped
  if (std::memcmp(ip.b.data(), kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::memset(ip.b.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

bool IpBlock::contains(const IpLiteral& ip) const {
  // An IPv4 address never falls in an IPv6 block, or the reverse.
  if (ip.v4 != base.v4) return false;
  int full = bits / 8;
  if (std::memcmp(ip.b.data(), base.b.data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (ip.b[static_cast<std::size_t>(full)] & mask) ==
         (base.b[static_cast<std::size_t>(full)] & mask);
}

std::optional<IpBlock> parseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  std::string_view len = text.substr(slash + 1);
  // At most three digits, since 128 is the longest valid length. This also rejects signs and
  // overlong numbers before from_chars runs.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || end != len.data() + len.size()) return std::nullopt;
  // The prefix length counts in the spelling's own family: "::ffff:0:0/96"
  // is an IPv6 block even though its address reads as IPv4.
  bool spelledV6 = addr.find(':') != std::string_view::npos;
  auto ip = parseIpLiteral(addr);
  if (!ip) return std::nullopt;
  if (bits < 0 || bits > (spelledV6 ? 128 : 32)) return std::nullopt;
  if (spelledV6 && ip->v4) {
    // A block of v4-mapped addresses: keep the part that lies in IPv4.
    if (bits < 96) return std::nullopt;
    bits -= 96;
  }
  return IpBlock{*ip, bits};
}

}  // namespace net
