#include "platform/net/errno_text.h"

#include <cctype>
#include <cstring>

namespace net {

namespace {

// strerror_r comes in two shapes: the GNU one returns the text, the POSIX one
// fills buf. Overloads pick whichever the C library declares.
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }
[[maybe_unused]] const char* pick(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}

}  // namespace

std::string errnoText(int err) {
  char buf[128] = {};
  std::string text = pick(strerror_r(err, buf, sizeof buf), buf);
  if (!text.empty() && text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace net
