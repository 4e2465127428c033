#pragma once

// Which hosts bypass the proxy: the loopback rule and the exception list of
// the environment (NO_PROXY).
//
// The list is split at commas; each entry is trimmed of blanks and compared in
// lower case; empty entries are skipped. Entries:
//   "*"                        every host
//   "10.1.2.3", "::1"          that IP address (optionally "1.2.3.4:80", "[::1]:80")
//   "10.0.0.0/8", "fd00::/8"   every IP address in the block (any port)
//   "example.com"              that host and every subdomain of it
//   ".example.com", "*.example.com"   the subdomains only
// An entry with a port (":443") matches that port only. A name that is not
// ASCII matches in its ASCII form (url::toASCIIHostname), the form in which
// hosts come here.

#include <string_view>

namespace net {

// True for "localhost" (in any case) and for loopback IP addresses
// (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104). host has no brackets or port.
bool isLoopbackHost(std::string_view host);

// True when an entry of list matches host (no brackets) and port (digits, or
// empty when unknown).
bool noProxyMatches(std::string_view list, std::string_view host, std::string_view port);

}  // namespace net
