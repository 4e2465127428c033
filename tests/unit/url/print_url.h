#pragma once

// Lets GoogleTest show a whole URL record when a comparison fails.

#include <ostream>

#include "platform/base/quote.h"
#include "platform/url/url.h"

namespace url {

inline void PrintTo(const URL& u, std::ostream* os) {
  *os << "{scheme=" << base::quote(u.scheme) << " opaque=" << base::quote(u.opaque);
  if (u.user) {
    *os << " user=" << base::quote(u.user->username);
    if (u.user->hasPassword) *os << ":" << base::quote(u.user->password);
  }
  *os << " host=" << base::quote(u.host) << " path=" << base::quote(u.path)
      << " rawPath=" << base::quote(u.rawPath) << " omitHost=" << u.omitHost
      << " forceQuery=" << u.forceQuery << " rawQuery=" << base::quote(u.rawQuery)
      << " fragment=" << base::quote(u.fragment) << " rawFragment=" << base::quote(u.rawFragment)
      << "}";
}

}  // namespace url
