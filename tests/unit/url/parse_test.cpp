#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/url/url.h"
#include "tests/unit/url/print_url.h"

namespace url {
namespace {

using namespace std::string_view_literals;

Userinfo userOnly(std::string name) { return Userinfo{std::move(name), "", false}; }
Userinfo userPass(std::string name, std::string pass) {
  return Userinfo{std::move(name), std::move(pass), true};
}

struct FieldsCase {
  std::string_view in;
  URL want;
};

const FieldsCase kParseFieldsCases[] = {
    {"wss://host/tunnel", {.scheme = "wss", .host = "host", .path = "/tunnel"}},
    // The scheme is lower-cased; host and path are not.
    {"WSS://Host/Tunnel", {.scheme = "wss", .host = "Host", .path = "/Tunnel"}},
    {"wss://u:p@host:8443/a?x=1&y#frag",
     {.scheme = "wss",
      .user = userPass("u", "p"),
      .host = "host:8443",
      .path = "/a",
      .rawQuery = "x=1&y",
      .fragment = "frag"}},
    {"wss://u@host/", {.scheme = "wss", .user = userOnly("u"), .host = "host", .path = "/"}},
    // A present but empty password differs from no password.
    {"wss://u:@host/", {.scheme = "wss", .user = userPass("u", ""), .host = "host", .path = "/"}},
    {"wss://@host/", {.scheme = "wss", .user = userOnly(""), .host = "host", .path = "/"}},
    // The last "@" ends the user information; the first ":" splits it.
    {"wss://a@b:c:d@host/",
     {.scheme = "wss", .user = userPass("a@b", "c:d"), .host = "host", .path = "/"}},
    {"wss://a%40b:p%3Aq+@host/",
     {.scheme = "wss", .user = userPass("a@b", "p:q+"), .host = "host", .path = "/"}},
    {"wss://u!$&'()*+,;=~:p@host",
     {.scheme = "wss", .user = userPass("u!$&'()*+,;=~", "p"), .host = "host"}},
    // Escapes that plain escaping would not produce are kept as written.
    {"wss://host/a%2Fb", {.scheme = "wss", .host = "host", .path = "/a/b", .rawPath = "/a%2Fb"}},
    {"wss://host/%7e", {.scheme = "wss", .host = "host", .path = "/~", .rawPath = "/%7e"}},
    {"wss://host/a b", {.scheme = "wss", .host = "host", .path = "/a b", .rawPath = "/a b"}},
    {"wss://host/caf%C3%A9", {.scheme = "wss", .host = "host", .path = "/caf\u00e9"}},
    {"wss://host/caf\u00e9",
     {.scheme = "wss", .host = "host", .path = "/caf\u00e9", .rawPath = "/caf\u00e9"}},
    {"wss://host/%25+", {.scheme = "wss", .host = "host", .path = "/%+"}},
    // Query marks.
    {"wss://host/t?", {.scheme = "wss", .host = "host", .path = "/t", .forceQuery = true}},
    {"wss://host/t??", {.scheme = "wss", .host = "host", .path = "/t", .rawQuery = "?"}},
    {"wss://host/t?a?", {.scheme = "wss", .host = "host", .path = "/t", .rawQuery = "a?"}},
    {"wss://host/t?a%zz", {.scheme = "wss", .host = "host", .path = "/t", .rawQuery = "a%zz"}},
    // Fragments.
    {"wss://host/t#", {.scheme = "wss", .host = "host", .path = "/t"}},
    {"wss://host/t#x%20y", {.scheme = "wss", .host = "host", .path = "/t", .fragment = "x y"}},
    {"wss://host/t#a b",
     {.scheme = "wss", .host = "host", .path = "/t", .fragment = "a b", .rawFragment = "a b"}},
    {"wss://host/t#%2Fx",
     {.scheme = "wss", .host = "host", .path = "/t", .fragment = "/x", .rawFragment = "%2Fx"}},
    {"wss://host/t#f#g",
     {.scheme = "wss", .host = "host", .path = "/t", .fragment = "f#g", .rawFragment = "f#g"}},
    // Control bytes are refused only ahead of the fragment.
    {"wss://host/t#\n",
     {.scheme = "wss", .host = "host", .path = "/t", .fragment = "\n", .rawFragment = "\n"}},
    {"wss://host?q#f", {.scheme = "wss", .host = "host", .rawQuery = "q", .fragment = "f"}},
    // Opaque forms: a scheme followed by a rootless rest.
    {"localhost:8080", {.scheme = "localhost", .opaque = "8080"}},
    {"mailto:a@b?subject=x#f",
     {.scheme = "mailto", .opaque = "a@b", .rawQuery = "subject=x", .fragment = "f"}},
    {"a+b.c-D9:x", {.scheme = "a+b.c-d9", .opaque = "x"}},
    {"http:", {.scheme = "http"}},
    // No scheme: a path, possibly with a query only.
    {"host/tunnel", {.path = "host/tunnel"}},
    {"a/b:c", {.path = "a/b:c"}},
    {"?a=b", {.rawQuery = "a=b"}},
    {"", {}},
    {"*", {.path = "*", .rawPath = "*"}},
    {"/a:b", {.path = "/a:b"}},
    // Authority forms.
    {"http:/x", {.scheme = "http", .path = "/x", .omitHost = true}},
    {"http:///x", {.scheme = "http", .path = "/x"}},
    {"http://", {.scheme = "http"}},
    {"///x", {.path = "///x"}},
    {"//host/x", {.host = "host", .path = "/x"}},
    // Hosts.
    {"wss://[::1]:8443/t", {.scheme = "wss", .host = "[::1]:8443", .path = "/t"}},
    {"wss://[::1]", {.scheme = "wss", .host = "[::1]"}},
    {"wss://[::1]:/", {.scheme = "wss", .host = "[::1]:", .path = "/"}},
    {"wss://[fe80::1%25en0]:80/", {.scheme = "wss", .host = "[fe80::1%en0]:80", .path = "/"}},
    {"wss://[fe80::1%25en%200]/", {.scheme = "wss", .host = "[fe80::1%en 0]", .path = "/"}},
    {"wss://[fe80::1%25%41]/", {.scheme = "wss", .host = "[fe80::1%A]", .path = "/"}},
    {"wss://[::ffff:127.0.0.1]/", {.scheme = "wss", .host = "[::ffff:127.0.0.1]", .path = "/"}},
    {"wss://[2001:DB8::1]/", {.scheme = "wss", .host = "[2001:DB8::1]", .path = "/"}},
    {"wss://host:/", {.scheme = "wss", .host = "host:", .path = "/"}},
    {"wss://h%25/", {.scheme = "wss", .host = "h%", .path = "/"}},
    {"wss://host:99999999/", {.scheme = "wss", .host = "host:99999999", .path = "/"}},
    {"wss://h%C3%A9llo/", {.scheme = "wss", .host = "h\u00e9llo", .path = "/"}},
    {"wss://h\u00e9llo/", {.scheme = "wss", .host = "h\u00e9llo", .path = "/"}},
    {"wss://a!$&'()*+,;=<>\"~_-.b", {.scheme = "wss", .host = "a!$&'()*+,;=<>\"~_-.b"}},
    // Only the last ":" must lead to digits.
    {"wss://a:b:80/", {.scheme = "wss", .host = "a:b:80", .path = "/"}},
};

TEST(ParseTest, Fields) {
  for (const auto& c : kParseFieldsCases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.in);
    auto got = parse(c.in);
    if (!got.ok()) {
      ADD_FAILURE() << got.error().message();
      continue;
    }
    EXPECT_EQ(got.value(), c.want);
  }
}

struct ErrorCase {
  std::string_view in;
  std::string_view want;  // the whole message
};

const ErrorCase kParseErrorCases[] = {
    // Control characters, shown escaped in the quoted URL.
    {"wss://host/\n", R"(parse "wss://host/\n": invalid control character in URL)"},
    {"wss://host/t\r", R"(parse "wss://host/t\r": invalid control character in URL)"},
    {"wss://ho\x7fst/", R"(parse "wss://ho\x7fst/": invalid control character in URL)"},
    {"wss://host/\x00"sv, R"(parse "wss://host/\x00": invalid control character in URL)"},
    // The quoted text is the part ahead of "#".
    {"wss://host/\t#frag", R"(parse "wss://host/\t": invalid control character in URL)"},
    {":foo", R"(parse ":foo": missing protocol scheme)"},
    {"127.0.0.1:8080", R"(parse "127.0.0.1:8080": first path segment in URL cannot contain colon)"},
    {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
    {"_a:b?x", R"(parse "_a:b?x": first path segment in URL cannot contain colon)"},
    // Escapes: the "%" and at most two bytes after it.
    {"wss://host/%zz", R"(parse "wss://host/%zz": invalid URL escape "%zz")"},
    {"wss://host/%2", R"(parse "wss://host/%2": invalid URL escape "%2")"},
    {"wss://host/a%", R"(parse "wss://host/a%": invalid URL escape "%")"},
    {"wss://host/%g0%zz", R"(parse "wss://host/%g0%zz": invalid URL escape "%g0")"},
    {"host/%zz", R"(parse "host/%zz": invalid URL escape "%zz")"},
    // A fault in the fragment quotes the whole text.
    {"wss://host/t#%zz", R"(parse "wss://host/t#%zz": invalid URL escape "%zz")"},
    {"wss://u%zz@host/", R"(parse "wss://u%zz@host/": invalid URL escape "%zz")"},
    {"wss://u:p%z@host/", R"(parse "wss://u:p%z@host/": invalid URL escape "%z")"},
    // Left to right: the user name's fault comes first.
    {"wss://u%1:p%2@host/", R"(parse "wss://u%1:p%2@host/": invalid URL escape "%1")"},
    // A host may escape only non-ASCII bytes and "%".
    {"wss://h%41/", R"(parse "wss://h%41/": invalid URL escape "%41")"},
    {"wss://h%zz/", R"(parse "wss://h%zz/": invalid URL escape "%zz")"},
    {"wss://h%2/", R"(parse "wss://h%2/": invalid URL escape "%2")"},
    {"wss://[%41::1]/", R"(parse "wss://[%41::1]/": invalid URL escape "%41")"},
    // Zone escapes must stand for what could be written directly.
    {"wss://[::1%25%0A]/", R"(parse "wss://[::1%25%0A]/": invalid URL escape "%0A")"},
    {"wss://[::1%25%C3%A9]/", R"(parse "wss://[::1%25%C3%A9]/": invalid URL escape "%C3")"},
    {"wss://[::1%25%2F]/", R"(parse "wss://[::1%25%2F]/": invalid URL escape "%2F")"},
    // Characters a host cannot hold.
    {"wss://a b/", R"(parse "wss://a b/": invalid character " " in host name)"},
    {"wss://a{b/", R"(parse "wss://a{b/": invalid character "{" in host name)"},
    {"wss://a\\b/", R"(parse "wss://a\\b/": invalid character "\\" in host name)"},
    {"wss://[::1%25a b]/", R"(parse "wss://[::1%25a b]/": invalid character " " in host name)"},
    {"wss://host:port/t", R"(parse "wss://host:port/t": invalid port ":port" after host)"},
    {"wss://host:8a/", R"(parse "wss://host:8a/": invalid port ":8a" after host)"},
    {"wss://[::1]x/", R"(parse "wss://[::1]x/": invalid port "x" after host)"},
    {"wss://[::1]:x/", R"(parse "wss://[::1]:x/": invalid port ":x" after host)"},
    {"wss://[::1/", R"(parse "wss://[::1/": missing ']' in host)"},
    {"wss://host[/", R"(parse "wss://host[/": missing ']' in host)"},
    {"wss://[127.0.0.1]/t", R"(parse "wss://[127.0.0.1]/t": invalid IP-literal)"},
    {"wss://[127.0.0.1]:80/t", R"(parse "wss://[127.0.0.1]:80/t": invalid IP-literal)"},
    {"wss://[zz]/",
     R"(parse "wss://[zz]/": invalid host: invalid IPv6 address "zz": unexpected character "z" at offset 0)"},
    {"wss://[]/", R"(parse "wss://[]/": invalid host: invalid IPv6 address "": empty address)"},
    {"wss://[::1%25]/",
     R"(parse "wss://[::1%25]/": invalid host: invalid IPv6 address "::1%": empty zone)"},
    {"wss://[1.2.3.4%25en0]/",
     R"(parse "wss://[1.2.3.4%25en0]/": invalid host: invalid IPv6 address "1.2.3.4%en0": too few fields)"},
    {"wss://x[::1]/", R"(parse "wss://x[::1]/": invalid host: unexpected "x" ahead of IP-literal)"},
    {"wss://[[::1]/", R"(parse "wss://[[::1]/": invalid host: unexpected "[" ahead of IP-literal)"},
    // User information.
    {"wss://\u00fc@host/", "parse \"wss://\u00fc@host/\": invalid userinfo"},
    {"wss://u^@host/", R"(parse "wss://u^@host/": invalid userinfo)"},
    {"wss://u p@host/", R"(parse "wss://u p@host/": invalid userinfo)"},
    // The host's fault wins over the user information's.
    {"wss://u^@a b/", R"(parse "wss://u^@a b/": invalid character " " in host name)"},
};

TEST(ParseTest, CauseMessages) {
  for (const auto& c : kParseErrorCases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.in);
    auto got = parse(c.in);
    if (got.ok()) {
      ADD_FAILURE() << "parsed";
      continue;
    }
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_NE(base::as<ParseError>(got.error()), nullptr);
  }
}

TEST(ParseTest, ErrorCarriesTheQuotedTextAndTheCause) {
  auto got = parse("wss://host/t#%zz");
  ASSERT_FALSE(got.ok());
  const auto* pe = base::as<ParseError>(got.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->text(), "wss://host/t#%zz");
  EXPECT_EQ(got.error().cause().message(), R"(invalid URL escape "%zz")");

  got = parse("wss://a b/#x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(base::as<ParseError>(got.error())->text(), "wss://a b/");
}

}  // namespace
}  // namespace url
