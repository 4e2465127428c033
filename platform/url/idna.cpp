#include "platform/url/idna.h"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/base/quote.h"
#include "platform/url/bidi_class.h"
#include "platform/url/escape.h"
#include "platform/url/url.h"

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

// UTS #46 maps U+1E9E LATIN CAPITAL LETTER SHARP S to "ß" since Unicode 15.1;
// older tables, the one of the libidn2 that Debian ships among them, map it
// to "ss", which names another host than the one written. With a table of
// 15.1 or later this changes nothing, and the step can go.
std::string capitalSharpSToSmall(std::string_view name) {
  constexpr std::string_view kCapital = "\xe1\xba\x9e";
  constexpr std::string_view kSmall = "\xc3\x9f";
  std::string out(name);
  for (std::size_t at = out.find(kCapital); at != std::string::npos;
       at = out.find(kCapital, at + kSmall.size())) {
    out.replace(at, kCapital.size(), kSmall);
  }
  return out;
}

// The mapping turns full-width and other compatibility forms into ASCII
// punctuation ("／" into "/", "：" into ":", U+3000 into a blank), and with
// the STD3 rules off nothing refuses them. A converted name may hold only
// what the URL parser takes unescaped in a host, less the forbidden domain
// code points of the WHATWG URL standard that this leaves (":" "[" "]" "<"
// ">"): anything else would end or split the host wherever the name is read
// again, in a URL, a request target or a Host field.
char forbiddenCharacter(std::string_view ascii) {
  constexpr std::string_view kDelimiters = ":[]<>";
  for (char c : ascii) {
    if (shouldEscape(static_cast<unsigned char>(c), Encoding::kHost) ||
        kDelimiters.find(c) != std::string_view::npos) {
      return c;
    }
  }
  return '\0';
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

// RFC 5893 section 2, rule 4, which the library leaves out: a right-to-left
// label (one that begins with a character of type R or AL) holds European
// numbers (type EN: "1", "۱") or Arabic numbers (type AN: "١"), not both.
// Checked on the labels as mapped, so that a digit that the mapping makes
// ("①" becomes "1") counts too.
bool mixesDigitsRightToLeft(const std::uint32_t* name) {
  for (const std::uint32_t* label = name; *label != 0;) {
    bool european = false;
    bool arabic = false;
    const std::uint32_t* c = label;
    for (; *c != 0 && *c != '.'; ++c) {
      const BidiClass type = bidiClass(*c);
      european = european || type == BidiClass::kEuropeanNumber;
      arabic = arabic || type == BidiClass::kArabicNumber;
    }
    if (european && arabic && bidiClass(*label) == BidiClass::kRightToLeft) return true;
    label = *c == 0 ? c : c + 1;
  }
  return false;
}

}  // namespace

base::Result<std::string> toASCIIHostname(std::string_view name) {
  if (isASCII(name)) return std::string(name);
  // The library reads up to the first NUL, which would cut the name short.
  if (name.find('\0') != std::string_view::npos) {
    return refused(name, "string contains a NUL byte");
  }
  const std::string input = capitalSharpSToSmall(name);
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
  if (const char c = forbiddenCharacter(ascii); c != '\0') {
    return refused(name, "its ASCII form holds " + base::quote(std::string_view(&c, 1)) +
                             ", which a host name cannot hold");
  }
  if (std::string_view fault = lengthFault(ascii); !fault.empty()) return refused(name, fault);

  std::uint32_t* mapped = nullptr;
  rc = idn2_to_unicode_8z4z(ascii.c_str(), &mapped, 0);
  const std::unique_ptr<std::uint32_t, void (*)(void*)> ownedMapped(mapped, idn2_free);
  if (rc != IDN2_OK) return refused(name, idn2_strerror(rc));
  if (mixesDigitsRightToLeft(mapped)) {
    return refused(name, "a right-to-left label holds both European and Arabic numbers");
  }
  return ascii;
}

base::Result<std::string> toASCIIHost(std::string_view host) {
  if (isASCII(host) || host.starts_with('[')) return std::string(host);
  // The name alone is converted; what follows it (":" and the port, or a
  // ":" alone) is split off as the URL parser reads a host and stays as
  // written. A converted name holds no ":", so the result splits again at
  // the same port.
  URL parsed;
  parsed.host = std::string(host);
  const std::string name = parsed.hostname();
  base::Result<std::string> ascii = toASCIIHostname(name);
  if (!ascii.ok()) return ascii.error();
  return std::move(ascii).value() + std::string(host.substr(name.size()));
}

}  // namespace url
