#include "platform/url/idna.h"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/base/quote.h"

namespace url {

namespace {

// The longest name in text form whose wire form (RFC 1035 section 3.1)
// fits in 255 octets.
constexpr std::size_t kMaxNameLength = 253;
constexpr std::string_view kTooLong = "domain name longer than 253 characters";

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

base::Error refused(std::string_view name, std::string_view reason) {
  return base::newError("invalid host name " + base::quote(name) + ": " + std::string(reason));
}

// The length rules that the library leaves out: no empty label but a final
// root one, and the name's length.
std::string_view lengthFault(std::string_view ascii) {
  if (ascii.ends_with('.')) ascii.remove_suffix(1);
  if (ascii.size() > kMaxNameLength) return kTooLong;
  for (std::size_t start = 0;;) {
    const std::size_t dot = ascii.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? ascii.size() : dot;
    if (end == start) return "domain name contains an empty label";
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

base::Result<std::string> toASCIIHostname(std::string_view name) {
  if (isASCII(name)) return std::string(name);
  // The library reads up to the first NUL, which would cut the name short.
  if (name.find('\0') != std::string_view::npos) {
    return refused(name, "string contains a NUL byte");
  }
  const std::string input(name);
  std::uint8_t* out = nullptr;
  // Non-transitional: "ß" stays itself rather than becoming "ss", which
  // names another host since IDNA2008. No STD3 rules: they would refuse what
  // an ASCII name may hold as written (an underscore, for one), and the
  // library's form of them drops such characters instead of refusing them.
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &out,
                          IDN2_NONTRANSITIONAL);
  const std::unique_ptr<std::uint8_t, void (*)(void*)> owned(out, idn2_free);
  if (rc == IDN2_TOO_BIG_DOMAIN) return refused(name, kTooLong);
  // The library's Punycode output has room for one label, no more.
  if (rc == IDN2_PUNYCODE_BIG_OUTPUT) rc = IDN2_TOO_BIG_LABEL;
  if (rc != IDN2_OK) return refused(name, idn2_strerror(rc));
  std::string ascii(reinterpret_cast<const char*>(out));
  if (std::string_view fault = lengthFault(ascii); !fault.empty()) return refused(name, fault);
  return ascii;
}

base::Result<std::string> toASCIIHost(std::string_view host) {
  if (isASCII(host) || host.starts_with('[')) return std::string(host);
  std::string_view name = host;
  std::string_view port;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view digits = host.substr(colon + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return '0' <= c && c <= '9'; })) {
      name = host.substr(0, colon);
      port = host.substr(colon);
    }
  }
  base::Result<std::string> ascii = toASCIIHostname(name);
  if (!ascii.ok()) return ascii.error();
  return std::move(ascii).value() + std::string(port);
}

}  // namespace url
