#pragma once

#include <string>

namespace net {

// Empties this thread's OpenSSL error queue and returns the reason of its
// oldest entry ("certificate verify failed"), or fallback when it is empty.
std::string takeOpensslError(const char* fallback);

}  // namespace net
