#pragma once

// The URL that the device dials, and its form for the log.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace varnod {

// The relay URL with the query parameters session (the session id) and role
// ("device") set, replacing any values of those names and keeping every
// other parameter; the query is encoded afresh with its keys sorted. Fails
// with "invalid relay url: <parse error>" when the relay URL does not parse.
base::Result<std::string> buildTunnelURL(std::string_view relayURL, std::string_view session);

// The URL as the log shows it: without its query, and with a password in its
// user information replaced by "***". Text that does not parse comes back
// unchanged.
std::string redactURL(std::string_view text);

// The URL with a password in its user information replaced by "***", as the
// start line shows it, and everything else kept, its query included. Text
// that does not parse, or holds no password, comes back unchanged.
std::string maskURLPassword(std::string_view text);

}  // namespace varnod
