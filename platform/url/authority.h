#pragma once

// The authority of a URL ("user:password@host:port") taken apart. Used by the
// parser; separate because the host rules are the intricate part.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/url/url.h"

namespace url {

struct Authority {
  std::optional<Userinfo> user;
  std::string host;
};

// Reads the host part (after the last "@"), then the user information. The
// host's failure wins over a bad user information.
base::Result<Authority> parseAuthority(std::string_view authority);

// Reads "host", "host:port", "[v6]" or "[v6%25zone]:port", decoded.
base::Result<std::string> parseHost(std::string_view host);

}  // namespace url
