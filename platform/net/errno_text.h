#pragma once

#include <string>

namespace net {

// The system's text for an errno value, e.g. "connection refused", lower-cased
// in its first letter as error chains read.
std::string errnoText(int err);

}  // namespace net
