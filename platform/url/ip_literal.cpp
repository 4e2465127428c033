/*
 * Parses IP address text in strict forms: parseIPv4 takes only dotted-quad decimal. parseIPv6
 * takes the colon-hex form with at most one "::", an optional dotted-quad for the last 32 bits,
 * and an optional "%zone". It calls parseIPv4 for that dotted part and gathers the 16-bit fields
 * before and after the "::" separately. It then writes them to the start and the end of the 16
 * bytes.
 */
#include "platform/url/ip_literal.h"

#include <vector>

#include "platform/base/quote.h"

namespace url {

namespace {

bool isDigit(char c) { return '0' <= c && c <= '9'; }

int hexValue(char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  if ('A' <= c && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error ipv6Error(std::string_view text, const std::string& reason) {
  return base::newError("invalid IPv6 address " + base::quote(text) + ": " + reason);
}

std::string unexpected(std::string_view addr, std::size_t at) {
  return "unexpected character " + base::quote(addr.substr(at, 1)) + " at offset " +
         std::to_string(at);
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    int value = 0;
    // At most three digits are read per field, so "1234.0.0.0" stops after "123" and then fails on
    // the missing ".".
    while (i < text.size() && isDigit(text[i]) && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    // A leading zero such as "01" is refused, while "0" alone is fine; values above 255, such as
    // "256", fail too.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[field] = static_cast<std::uint8_t>(value);
  }
  // Text after the fourth field, as in "1.2.3.4.5", is refused.
  if (i != text.size()) return std::nullopt;
  return out;
}

base::Result<IPv6Literal> parseIPv6(std::string_view text) {
  IPv6Literal lit;
  std::string_view addr = text;
  // The zone is everything after the first "%", kept as written; "fe80::1%" is refused for its
  // empty zone.
  if (const auto pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    lit.zone = std::string(text.substr(pct + 1));
    if (lit.zone.empty()) return ipv6Error(text, "empty zone");
  }
  if (addr.empty()) return ipv6Error(text, "empty address");

  // Fields ahead of the "::" and behind it, as 16-bit values.
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool ellipsis = false;
  std::size_t i = 0;
  // A leading "::" is taken here, since the loop below sees "::" only after a field.
  if (addr.substr(0, 2) == "::") {
    ellipsis = true;
    i = 2;
  } else if (addr[0] == ':') {
    return ipv6Error(text, "leading ':' without a second one");
  }

  while (i < addr.size()) {
    // Fields go to head until the "::" is seen, then to tail.
    auto& fields = ellipsis ? tail : head;
    std::size_t j = i;
    while (j < addr.size() && hexValue(addr[j]) >= 0) ++j;
    if (j < addr.size() && addr[j] == '.') {
      // The last 32 bits written as an IPv4 address.
      const auto v4 = parseIPv4(addr.substr(i));
      if (!v4) return ipv6Error(text, "invalid IPv4 part " + base::quote(addr.substr(i)));
      fields.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      fields.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      if (head.size() + tail.size() > 8) return ipv6Error(text, "too many fields");
      i = addr.size();
      break;
    }
    if (j == i) return ipv6Error(text, unexpected(addr, i));
    if (j - i > 4) return ipv6Error(text, "field has more than four hex digits");
    std::uint16_t value = 0;
    for (std::size_t k = i; k < j; ++k) {
      value = static_cast<std::uint16_t>(value << 4 | hexValue(addr[k]));
    }
    fields.push_back(value);
    if (head.size() + tail.size() > 8) return ipv6Error(text, "too many fields");
    i = j;
    // After a field the text either ends or goes on with ":". A second ":" right after it makes
    // the one allowed "::", while a single ":" at the end is refused.
    if (i == addr.size()) break;
    if (addr[i] != ':') return ipv6Error(text, unexpected(addr, i));
    ++i;
    if (i < addr.size() && addr[i] == ':') {
      if (ellipsis) return ipv6Error(text, "more than one \"::\"");
      ellipsis = true;
      ++i;
    } else if (i == addr.size()) {
      return ipv6Error(text, "trailing ':' without a second one");
    }
  }

  const std::size_t count = head.size() + tail.size();
  // A "::" must stand for at least one zero field, so with it at most seven fields may be written.
  // Without it exactly eight are needed; more than eight were already refused in the loop.
  if (ellipsis && count > 7) return ipv6Error(text, "\"::\" stands for no zero field");
  if (!ellipsis && count < 8) return ipv6Error(text, "too few fields");

  std::size_t at = 0;
  for (auto f : head) {
    lit.bytes[at++] = static_cast<std::uint8_t>(f >> 8);
    lit.bytes[at++] = static_cast<std::uint8_t>(f & 0xff);
  }
  // Head fills the bytes from the front and tail from the back. For "fe80::1", head writes bytes 0
  // and 1 (0xfe, 0x80), tail writes bytes 14 and 15 (0x00, 0x01), and the bytes between are not
  // written here.
  at = 16 - 2 * tail.size();
  for (auto f : tail) {
    lit.bytes[at++] = static_cast<std::uint8_t>(f >> 8);
    lit.bytes[at++] = static_cast<std::uint8_t>(f & 0xff);
  }
  return lit;
}

}  // namespace url
