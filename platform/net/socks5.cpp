/*
 * Runs the client half of a SOCKS5 CONNECT over a connection already open to the proxy. The target
 * is parsed and the whole connect request is built before any byte is sent. Then the greeting goes
 * out, the proxy's method choice is read, username/password authentication runs if chosen, and the
 * request is written. The reply is read field by field, including the bound address, so that
 * nothing of it stays unread on conn. writeAll and readFull label every I/O error with the step it
 * happened in.
 */
#include "platform/net/socks5.h"

#include <charconv>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/quote.h"
#include "platform/net/ip_literal.h"

namespace net {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodUserPass = 0x02;
// In the method selection reply, this value means the proxy accepted none of the offered methods.
constexpr std::uint8_t kMethodNoneAcceptable = 0xff;
constexpr std::uint8_t kUserPassVersion = 1;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAtypIPv4 = 1;
constexpr std::uint8_t kAtypDomain = 3;
constexpr std::uint8_t kAtypIPv6 = 4;

// Sends the bytes with a single write and returns only that call's error, wrapped with what.
base::Error writeAll(Conn& conn, const std::vector<std::uint8_t>& bytes, std::string_view what) {
  auto r = conn.write(std::span(bytes.data(), bytes.size()));
  return base::wrap(r.err, what);
}

// Reads until buf is full. The count is checked before the error, so a read that returns the last
// bytes together with an error still succeeds. For buf of 4 bytes, reads of 3 then {1, EOF}
// succeed, while reads of 3 then {0, EOF} give kUnexpectedEOF. A read with no bytes and no error
// ends the loop with an error rather than spinning.
base::Error readFull(Conn& conn, std::span<std::uint8_t> buf, std::string_view what) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = conn.read(buf.subspan(got));
    got += r.n;
    if (got == buf.size()) return {};
    if (r.err) {
      return base::wrap(base::is(r.err, base::kEOF) ? base::kUnexpectedEOF : r.err, what);
    }
    if (r.n == 0) return base::newError(std::string(what) + ": read returned no data");
  }
  return {};
}

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

// "[::1]:443" gives host "::1" and port 443. Without brackets the last colon splits, and a host
// that still holds a colon is refused, so "::1:80" fails. The port must be all digits, up to
// 65535, and neither part may be empty.
std::optional<Target> splitTarget(std::string_view hp) {
  std::string_view host, port;
  if (hp.starts_with("[")) {
    auto close = hp.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535) {
    return std::nullopt;
  }
  return Target{std::string(host), static_cast<std::uint16_t>(value)};
}

// The length checks keep each length within the single byte it is sent in. A reply status other
// than zero is a refusal.
base::Error authenticate(Conn& conn, const Socks5Credentials& c) {
  if (c.username.empty() || c.username.size() > 255 || c.password.size() > 255) {
    return base::newError("username and password must be 1 to 255 and at most 255 bytes");
  }
  std::vector<std::uint8_t> req;
  req.reserve(3 + c.username.size() + c.password.size());
  req.push_back(kUserPassVersion);
  req.push_back(static_cast<std::uint8_t>(c.username.size()));
  req.insert(req.end(), c.username.begin(), c.username.end());
  req.push_back(static_cast<std::uint8_t>(c.password.size()));
  req.insert(req.end(), c.password.begin(), c.password.end());
  if (auto err = writeAll(conn, req, "writing authentication request")) return err;
  std::uint8_t reply[2];
  if (auto err = readFull(conn, reply, "reading authentication reply")) return err;
  if (reply[0] != kUserPassVersion) {
    return base::newError("unexpected authentication version " + std::to_string(reply[0]));
  }
  if (reply[1] != 0) return base::newError("username/password authentication failed");
  return {};
}

}  // namespace

std::string socks5ReplyText(int code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code " + std::to_string(code);
  }
}

base::Error socks5Connect(Conn& conn, std::string_view target,
                          const std::optional<Socks5Credentials>& credentials) {
  auto t = splitTarget(target);
  if (!t) return base::newError("invalid target address " + base::quote(target));

  // The request is built first so a host that cannot be sent fails before
  // anything reaches the proxy.
  // Room for the longest request up front: besides saving reallocations,
  // this keeps GCC 12's -Wstringop-overflow from misjudging the appends.
  std::vector<std::uint8_t> request;
  request.reserve(4 + 1 + 255 + 2);
  request.insert(request.end(), {kVersion, kCmdConnect, 0});
  // An IP literal goes as the first ip->size() bytes of its raw address; any other host goes as a
  // length byte followed by the name.
  if (auto ip = parseIpLiteral(t->host)) {
    request.push_back(ip->v4 ? kAtypIPv4 : kAtypIPv6);
    request.insert(request.end(), ip->b.begin(), ip->b.begin() + static_cast<long>(ip->size()));
  } else {
    if (t->host.size() > 255) {
      return base::newError("host name too long for SOCKS5: " + base::quote(t->host));
    }
    request.push_back(kAtypDomain);
    request.push_back(static_cast<std::uint8_t>(t->host.size()));
    request.insert(request.end(), t->host.begin(), t->host.end());
  }
  // The port goes in network byte order: 443 is sent as 0x01 0xBB.
  request.push_back(static_cast<std::uint8_t>(t->port >> 8));
  request.push_back(static_cast<std::uint8_t>(t->port & 0xff));

  std::vector<std::uint8_t> greeting = {kVersion, 1, kMethodNone};
  if (credentials) greeting = {kVersion, 2, kMethodNone, kMethodUserPass};
  if (auto err = writeAll(conn, greeting, "writing greeting")) return err;
  std::uint8_t choice[2];
  if (auto err = readFull(conn, choice, "reading method selection")) return err;
  if (choice[0] != kVersion) {
    return base::newError("unexpected protocol version " + std::to_string(choice[0]));
  }
  if (choice[1] == kMethodNoneAcceptable) {
    return base::newError("no acceptable authentication methods");
  }
  // User/password runs only when the proxy chose it and credentials were given. A proxy that picks
  // it without credentials, or picks any method but none, gets the unsupported-method error.
  if (choice[1] == kMethodUserPass && credentials) {
    if (auto err = authenticate(conn, *credentials)) return err;
  } else if (choice[1] != kMethodNone) {
    return base::newError("unsupported authentication method " + std::to_string(choice[1]));
  }

  if (auto err = writeAll(conn, request, "writing connect request")) return err;
  // Holds VER, REP, RSV and ATYP. The address that follows has a size that only ATYP tells.
  std::uint8_t head[4];
  if (auto err = readFull(conn, head, "reading connect reply")) return err;
  if (head[0] != kVersion) {
    return base::newError("unexpected protocol version " + std::to_string(head[0]));
  }
  // A typed Socks5ReplyError keeps the numeric code readable by callers beneath the "connect to
  // target" wrapping.
  if (head[1] != 0) {
    return base::wrap(base::makeError<Socks5ReplyError>(head[1], socks5ReplyText(head[1])),
                      "connect to " + std::string(target));
  }
  // The bound address is of no use to a client, but it must be consumed.
  std::size_t rest = 0;
  // Each case counts the address bytes plus 2 port bytes. A domain adds its own length byte first,
  // so at most 255 + 2 = 257 bytes remain, which bound holds.
  switch (head[3]) {
    case kAtypIPv4:
      rest = 4 + 2;
      break;
    case kAtypIPv6:
      rest = 16 + 2;
      break;
    case kAtypDomain: {
      std::uint8_t len[1];
      if (auto err = readFull(conn, len, "reading connect reply")) return err;
      rest = len[0] + 2u;
      break;
    }
    default:
      return base::newError("unknown address type " + std::to_string(head[3]));
  }
  std::uint8_t bound[257];
  return readFull(conn, std::span(bound, rest), "reading connect reply");
}

}  // namespace net
