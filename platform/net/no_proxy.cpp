#include "platform/net/no_proxy.h"

#include <string>

#include "platform/net/ip_literal.h"
#include "platform/net/proxy.h"
#include "platform/url/idna.h"

namespace net {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Splits "host", "host:port", "[v6]", "[v6]:port" and a bare IPv6 address.
// Brackets are removed from the host.
void splitEntry(std::string_view e, std::string_view& host, std::string_view& port) {
  port = {};
  if (!e.empty() && e.front() == '[') {
    auto close = e.find(']');
    if (close == std::string_view::npos) {
      host = e;
      return;
    }
    host = e.substr(1, close - 1);
    std::string_view rest = e.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') port = rest.substr(1);
    return;
  }
  auto colon = e.find(':');
  if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
    host = e.substr(0, colon);
    port = e.substr(colon + 1);
    return;
  }
  host = e;  // no port, or a bare IPv6 address
}

// One entry against a host already lower-cased; ip is the host's address
// when the host is an IP literal.
bool entryMatches(std::string_view entry, std::string_view host, const std::optional<IpLiteral>& ip,
                  std::string_view port) {
  if (entry == "*") return true;
  if (auto block = parseCidr(entry)) return ip && block->contains(*ip);
  std::string_view eHost, ePort;
  splitEntry(entry, eHost, ePort);
  if (eHost.empty()) return false;  // ":80" names no host
  if (!ePort.empty() && ePort != port) return false;
  if (auto eIp = parseIpLiteral(eHost)) return ip && *eIp == *ip;
  if (ip) return false;  // names match host names, not addresses
  bool subdomainsOnly = false;
  if (eHost.starts_with("*.")) {
    eHost.remove_prefix(2);
    subdomainsOnly = true;
  } else if (eHost.starts_with(".")) {
    eHost.remove_prefix(1);
    subdomainsOnly = true;
  }
  if (eHost.empty()) return false;
  // Hosts come here with their names in ASCII form; an entry may be written
  // either way.
  base::Result<std::string> ascii = url::toASCIIHostname(eHost);
  if (!ascii.ok()) return false;
  eHost = ascii.value();
  if (!subdomainsOnly && host == eHost) return true;
  return host.size() > eHost.size() && endsWith(host, eHost) &&
         host[host.size() - eHost.size() - 1] == '.';
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost") return true;
  auto ip = parseIpLiteral(host);
  return ip && ip->isLoopback();
}

bool noProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  std::string h = lower(trim(host));
  std::optional<IpLiteral> ip = parseIpLiteral(h);
  std::string lowered = lower(list);
  std::string_view rest = lowered;
  while (true) {
    auto comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    if (!entry.empty() && entryMatches(entry, h, ip, port)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool useProxy(std::string_view noProxy, std::string_view hostport) {
  std::string_view host, port;
  splitEntry(hostport, host, port);
  if (host.empty()) return true;
  if (isLoopbackHost(host)) return false;
  return !noProxyMatches(noProxy, host, port);
}

}  // namespace net
