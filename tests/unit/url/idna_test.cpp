#include "platform/url/idna.h"

#include <gtest/gtest.h>

#include <string>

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
      {"NFC", "e\xcc\x81.example", "xn--9ca.example"},
      {"mapping: full-width letters and the ideographic full stop",
       "\xef\xbc\xa2\xc3\x9c"
       "cher\xe3\x80\x82"
       "example",
       "xn--bcher-kva.example"},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    base::Result<std::string> got = toASCIIHost(c.host);
    ASSERT_FALSE(got.ok()) << got.value();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace url
