/*
 * Splits a URL authority into optional user information and a host, checking and percent-decoding
 * each. parseAuthority cuts at the last "@" and hands the host side to parseHost. When a "["
 * appears anywhere, parseHost passes the text to parseBracketedHost, which checks an IPv6 literal
 * with an optional zone and rebuilds it. Otherwise parseHost checks a trailing ":port" and decodes
 * the whole host as kHost. The user side is checked byte by byte, then its name and password are
 * decoded as kUserinfo.
 */
#include "platform/url/authority.h"

#include "platform/base/quote.h"
#include "platform/url/escape.h"
#include "platform/url/ip_literal.h"

namespace url {

namespace {

// "" or ":" followed by digits only; the digits are not checked further.
bool validOptionalPort(std::string_view port) {
  // An empty string means there is no port; a lone ":" passes too, since the loop then sees no
  // digits.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) continue;
    // "%" is allowed so that escapes reach unescape, and "@" is allowed because parseAuthority
    // cuts at the last "@", which leaves any earlier one here.
    if (std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) ==
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

base::Error invalidPort(std::string_view port) {
  return base::newError("invalid port " + base::quote(port) + " after host");
}

base::Result<std::string> parseBracketedHost(std::string_view host) {
  const auto close = host.rfind(']');
  if (close == std::string_view::npos) return base::newError("missing ']' in host");
  // For "[::1]:443" this is ":443"; for "[::1]" it is empty.
  const std::string_view colonPort = host.substr(close + 1);
  if (!validOptionalPort(colonPort)) return invalidPort(colonPort);

  // The port check guarantees that the last "[" stands ahead of the last "]".
  const auto open = host.rfind('[');
  if (open != 0) {
    // "name[::1]" would otherwise be read as "[::1]", silently dropping the
    // name: refuse it rather than dial somewhere the operator did not write.
    return base::newError("invalid host: unexpected " + base::quote(host.substr(0, open)) +
                          " ahead of IP-literal");
  }

  const std::string_view inside = host.substr(open + 1, close - open - 1);
  std::string address;
  // The zone starts at the first "%25". The part before it is decoded as a host, and the zone, its
  // "%25" included, as kZone, so "fe80::1%25en0" gives the address "fe80::1%en0".
  const auto zone = inside.find("%25");
  auto head = unescape(inside.substr(0, zone), Encoding::kHost);
  if (!head.ok()) return head.error();
  address = std::move(head).value();
  if (zone != std::string_view::npos) {
    auto z = unescape(inside.substr(zone), Encoding::kZone);
    if (!z.ok()) return z.error();
    address += z.value();
  }

  // Only an IPv6 address may stand in brackets (RFC 3986 section 3.2.2);
  // an IPv4-mapped IPv6 address is one.
  if (parseIPv4(address)) return base::newError("invalid IP-literal");
  if (auto v6 = parseIPv6(address); !v6.ok()) return base::wrapf("invalid host: %w", v6.error());

  // The address goes back in brackets with the zone's "%25" now decoded to "%", and the port stays
  // as written: "[fe80::1%25en0]:80" becomes "[fe80::1%en0]:80".
  std::string out;
  out.reserve(address.size() + 2 + colonPort.size());
  out.append("[").append(address).append("]").append(colonPort);
  return out;
}

}  // namespace

base::Result<std::string> parseHost(std::string_view host) {
  // Any "[" at all sends the host to the bracketed parser, which refuses one that is not at the
  // start.
  if (host.find('[') != std::string_view::npos) return parseBracketedHost(host);
  // Without brackets the last ":" starts the port, so "a:b" fails on ":b". The port stays in the
  // decoded result, since kHost leaves ":" and digits as they are.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return invalidPort(colonPort);
  }
  return unescape(host, Encoding::kHost);
}

base::Result<Authority> parseAuthority(std::string_view authority) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();

  Authority out;
  out.host = std::move(host).value();
  if (at == std::string_view::npos) return out;

  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return base::newError("invalid userinfo");
  Userinfo user;
  // Only the first ":" divides the name from the password, so a password may hold further ":".
  const auto colon = userinfo.find(':');
  auto username = unescape(userinfo.substr(0, colon), Encoding::kUserinfo);
  if (!username.ok()) return username.error();
  user.username = std::move(username).value();
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Encoding::kUserinfo);
    if (!password.ok()) return password.error();
    user.password = std::move(password).value();
    // hasPassword tells "user:" (an empty password) apart from "user" (no password).
    user.hasPassword = true;
  }
  out.user = std::move(user);
  return out;
}

}  // namespace url
