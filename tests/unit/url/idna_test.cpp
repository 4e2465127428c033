#include "platform/url/idna.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/quote.h"

namespace url {
namespace {

// Punycode forms below come from RFC 3492's algorithm, worked out apart from
// the library that the code uses.
TEST(Idna, ASCIIForms) {
  struct Case {
    const char* why;
    std::string host;
    std::string ascii;
  };
  const Case cases[] = {
      {"one label", "bücher.example", "xn--bcher-kva.example"},
      {"mixed case: the whole name is lower-cased", "WWW.Bücher.Example",
       "www.xn--bcher-kva.example"},
      {"a port stays", "bücher.example:8443", "xn--bcher-kva.example:8443"},
      {"an empty port stays", "bücher.example:", "xn--bcher-kva.example:"},
      {"more than one label", "ñandú.münchen.example", "xn--and-6ma2c.xn--mnchen-3ya.example"},
      {"an xn-- label beside one that is not ASCII", "xn--bcher-kva.münchen.example",
       "xn--bcher-kva.xn--mnchen-3ya.example"},
      {"non-transitional: sharp s stays", "faß.de", "xn--fa-hia.de"},
      {"capital sharp s maps to sharp s", "FA\u1e9e.de", "xn--fa-hia.de"},
      {"NFC", "e\xcc\x81.example", "xn--9ca.example"},
      {"mapping: full-width letters and the ideographic full stop",
       "\xef\xbc\xa2\xc3\x9c"
       "cher\xe3\x80\x82"
       "example",
       "xn--bcher-kva.example"},
      {"the full-width full stop is a dot", "a\uff0ebücher.example", "a.xn--bcher-kva.example"},
      {"a right-to-left label with Arabic numbers alone", "\u0627\u0661.example",
       "xn--mgb0j.example"},
      {"root label", "bücher.example.", "xn--bcher-kva.example."},
      {"63-character labels, 253 characters",
       std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
           std::string(53, 'a') + ".ü",
       std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
           std::string(53, 'a') + ".xn--tda"},
      {"ASCII stays as written", "Relay.Example:443", "Relay.Example:443"},
      {"an ASCII xn-- label is not checked", "XN--ZZ.example", "XN--ZZ.example"},
      {"an ASCII name is not checked", "-foo_bar.example", "-foo_bar.example"},
      {"IP address", "127.0.0.1:80", "127.0.0.1:80"},
      {"IPv6 literal, zone included", "[fe80::1%ü]:80", "[fe80::1%ü]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    base::Result<std::string> got = toASCIIHost(c.host);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.ascii);
  }
}

TEST(Idna, RefusedNames) {
  const std::string label63(63, 'a');
  // With ".xn--tda" for ".ü" behind it: 254 characters.
  const std::string long246 = label63 + "." + label63 + "." + label63 + "." + std::string(54, 'a');
  struct Case {
    std::string host;
    std::string message;
  };
  const Case cases[] = {
      {"\xe2\x98\x83.example:443",
       "invalid host name \"\xe2\x98\x83.example\": string contains a disallowed character"},
      {"-bücher.example",
       "invalid host name \"-bücher.example\": string start/ends with forbidden hyphen"},
      {"bü--cher.example",
       "invalid host name \"bü--cher.example\": string contains forbidden two hyphens pattern"},
      {std::string(60, 'a') + "ü.example",
       "invalid host name \"" + std::string(60, 'a') +
           "ü.example\": domain label longer than 63 characters"},
      {"ü..example", "invalid host name \"ü..example\": domain name contains an empty label"},
      {".ü.example", "invalid host name \".ü.example\": domain name contains an empty label"},
      // Just too long, and far too long: one message for both.
      {long246 + ".ü",
       "invalid host name \"" + long246 + ".ü\": domain name longer than 253 characters"},
      {long246 + "." + label63 + ".ü", "invalid host name \"" + long246 + "." + label63 +
                                           ".ü\": domain name longer than 253 characters"},
      {"b\xff"
       "cher.example",
       "invalid host name \"b\\xffcher.example\": string encoding error"},
      {"ü.xn--zz.example",
       "invalid host name \"ü.xn--zz.example\": string contains invalid punycode data"},
      {std::string("ü\0.example", 11),
       "invalid host name \"ü\\x00.example\": string contains a NUL byte"},
      // Mapped to a delimiter: the port is the one written, never one that
      // the mapping makes.
      {"evil.example\uff0f.good.example",
       "invalid host name \"evil.example\uff0f.good.example\": its ASCII form holds \"/\", "
       "which a host name cannot hold"},
      {"bücher.example\uff1a8080:443",
       "invalid host name \"bücher.example\uff1a8080\": its ASCII form holds \":\", which a "
       "host name cannot hold"},
      {"a\u2100b.bücher.example",
       "invalid host name \"a\u2100b.bücher.example\": its ASCII form holds \"/\", which a host "
       "name cannot hold"},
      // An ASCII delimiter that the URL parser lets through beside a name
      // that is not ASCII.
      {"a<b.bücher.example",
       "invalid host name \"a<b.bücher.example\": its ASCII form holds \"<\", which a host "
       "name cannot hold"},
      // Right-to-left labels: European numbers ("1", the extended
      // Arabic-Indic "۱", the "1" that "①" maps to) beside Arabic numbers.
      {"\u0627\u06611.example",
       "invalid host name \"\u0627\u06611.example\": a right-to-left label holds both European "
       "and Arabic numbers"},
      {"\u0627\u0661\u06f1.example",
       "invalid host name \"\u0627\u0661\u06f1.example\": a right-to-left label holds both "
       "European and Arabic numbers"},
      {"example.\u05d0\u2460\u0661",
       "invalid host name \"example.\u05d0\u2460\u0661\": a right-to-left label holds both "
       "European and Arabic numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    base::Result<std::string> got = toASCIIHost(c.host);
    ASSERT_FALSE(got.ok()) << got.value();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Each full-width form of ASCII punctuation, and the ideographic space, maps
// to its ASCII character: the name passes when a host name may hold that
// character and is refused, naming it, when not.
TEST(Idna, FullWidthPunctuation) {
  const std::string_view cannotHold = " #%/:<>?@[\\]^`{|}";
  auto utf8 = [](char32_t c) {  // U+0800 to U+FFFF
    return std::string{static_cast<char>(0xe0 | (c >> 12)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
                       static_cast<char>(0x80 | (c & 0x3f))};
  };
  std::vector<std::pair<char, char32_t>> forms = {{' ', U'\u3000'}};
  for (char c = '!'; c <= '~'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(c))) forms.emplace_back(c, U'\uff01' + (c - '!'));
  }
  for (const auto& [ascii, wide] : forms) {
    const std::string name = "a" + utf8(wide) + "b.bücher.example";
    SCOPED_TRACE(name);
    base::Result<std::string> got = toASCIIHostname(name);
    if (cannotHold.find(ascii) == std::string_view::npos) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), "a" + std::string(1, ascii) + "b.xn--bcher-kva.example");
    } else {
      ASSERT_FALSE(got.ok()) << got.value();
      EXPECT_EQ(got.error().message(),
                "invalid host name " + base::quote(name) + ": its ASCII form holds " +
                    base::quote(std::string(1, ascii)) + ", which a host name cannot hold");
    }
  }
}

}  // namespace
}  // namespace url
