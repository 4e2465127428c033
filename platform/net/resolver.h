#pragma once

// Host name lookup whose wait a cancellation signal can end. getaddrinfo has
// no time-out of its own and cannot be interrupted, so the lookup runs on a
// detached thread; a caller whose signal ends stops waiting and the thread
// finishes on its own, dropping its result.

#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace net {

// A blocking lookup: the IP addresses of host, as numeric text (an IPv6
// link-local address keeps its "%zone"), in the order to try them. It may
// run on after its caller stopped waiting, so it must own what it uses.
using Lookup = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver (getaddrinfo). Names under the special-use top-level
// domain "invalid" (RFC 6761) fail at once, without a query. Errors read
// "lookup HOST: REASON".
base::Result<std::vector<std::string>> systemLookup(const std::string& host);

// Runs lookup(host) on a thread of its own and waits for it or for ctx to
// end, whichever comes first; in the latter case the error is ctx.err()
// itself.
base::Result<std::vector<std::string>> lookupHost(const base::Context& ctx, const std::string& host,
                                                  const Lookup& lookup);

}  // namespace net
