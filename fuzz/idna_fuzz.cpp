// The conversion of host names to their ASCII form, with the properties that
// keep a converted name from naming another host than the one written:
//
// - A name that is not ASCII is refused or becomes a host name: ASCII, none
//   of the forbidden domain code points of the WHATWG URL standard, and read
//   back from a URL as the whole host, without a port. A name that is ASCII
//   comes back as written.
// - The port of a URL's host is the one the URL parser read, never one the
//   conversion made: the URL with the converted host, written and parsed
//   again, has the same port, and its name is the converted name.
// - Converting a result gives the result itself.
//
// The input is taken twice: as a name alone, and as the authority of a
// ws URL, the way a relay URL or a redirect's Location brings it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/base/quote.h"
#include "platform/url/idna.h"
#include "platform/url/url.h"

namespace {

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isForbiddenDomainCodePoint(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string::npos;
}

void checkHostName(std::string_view input, const std::string& name, const std::string& ascii) {
  if (!isASCII(ascii)) fuzz::fail("converted name is not ASCII", input, base::quote(ascii));
  if (isASCII(name)) {
    if (ascii != name) fuzz::fail("ASCII name changed", input, base::quote(ascii));
    return;
  }
  if (ascii.empty()) fuzz::fail("converted name is empty", input);
  for (char c : ascii) {
    if (isForbiddenDomainCodePoint(c)) {
      fuzz::fail("converted name holds a forbidden character", input, base::quote(ascii));
    }
  }
  base::Result<url::URL> back = url::parse("http://" + ascii + "/");
  if (!back.ok() || back.value().host != ascii || back.value().hostname() != ascii ||
      !back.value().port().empty()) {
    fuzz::fail("converted name does not read back as a whole host", input, base::quote(ascii));
  }
}

void checkName(std::string_view input) {
  const std::string name(input);
  base::Result<std::string> ascii = url::toASCIIHostname(name);
  if (!ascii.ok()) {
    if (!ascii.error().message().starts_with("invalid host name " + base::quote(name) + ": ")) {
      fuzz::fail("refusal in another form", input, ascii.error().message());
    }
    return;
  }
  checkHostName(input, name, ascii.value());
  base::Result<std::string> again = url::toASCIIHostname(ascii.value());
  if (!again.ok() || again.value() != ascii.value()) {
    fuzz::fail("conversion is not idempotent", input, base::quote(ascii.value()));
  }
}

void checkURLHost(std::string_view input) {
  base::Result<url::URL> parsed = url::parse("ws://" + std::string(input) + "/t");
  if (!parsed.ok()) return;
  const url::URL& u = parsed.value();
  base::Result<std::string> host = url::toASCIIHost(u.host);
  if (!host.ok()) return;
  if (u.host.starts_with('[')) {
    if (host.value() != u.host)
      fuzz::fail("IPv6 literal changed", input, base::quote(host.value()));
    return;
  }
  base::Result<std::string> name = url::toASCIIHostname(u.hostname());
  if (!name.ok()) fuzz::fail("host converts but its name does not", input, base::quote(u.host));
  checkHostName(input, u.hostname(), name.value());

  url::URL sent = u;
  sent.host = host.value();
  const std::string written = url::toString(sent);
  base::Result<url::URL> again = url::parse(written);
  if (!again.ok() || again.value().port() != u.port() || again.value().hostname() != name.value() ||
      again.value().host != host.value()) {
    fuzz::fail("converted URL reads back with another host or port", input,
               "written: " + base::quote(written));
  }
  base::Result<std::string> twice = url::toASCIIHost(host.value());
  if (!twice.ok() || twice.value() != host.value()) {
    fuzz::fail("host conversion is not idempotent", input, base::quote(host.value()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkName(input);
  checkURLHost(input);
  return 0;
}
