#pragma once

// The ASCII form of internationalised host names, as they go to the resolver,
// into the Host field, the TLS server name and the certificate check, and as
// redirect and proxy-exception rules compare them.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace url {

// The lookup form of a host name (no port, no brackets): UTS #46 processing,
// non-transitional (mapping, lower-casing and NFC as its table gives, U+1E9E
// to "ß"), then each label that is not ASCII in Punycode with the "xn--"
// prefix (RFC 3492), with the validity checks of IDNA: disallowed code
// points, hyphen rules, joiner and bidirectional rules (RFC 5893), labels of
// 1 to 63 and names of at most 253 characters (a final root "." aside). The
// result is a host name: letters, digits and the characters - . _ ~ ! $ & '
// ( ) * + , ; = and the double quote, nothing that could end or split a
// host, such as the "/" or ":" that a full-width form maps to. A name that
// is all ASCII comes back exactly as given: no case is changed and nothing
// is checked, so IP addresses, names the rest of the system already takes
// and "xn--" labels pass as written.
// Error: "invalid host name %q: reason".
base::Result<std::string> toASCIIHostname(std::string_view name);

// A URL's host field with its name in the form above: "name", "name:port" or
// "name:". The name is converted alone; the port is the one the URL parser
// reads in the host and stays as written. A bracketed IPv6 literal, zone
// included, stays as it is.
base::Result<std::string> toASCIIHost(std::string_view host);

}  // namespace url
