#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "platform/url/url.h"
#include "tests/unit/url/print_url.h"

namespace url {
namespace {

URL mustParse(std::string_view text) {
  auto u = parse(text);
  EXPECT_TRUE(u.ok()) << u.error().message();
  return u.value();
}

struct TextCase {
  std::string_view in;
  std::string_view want;
};

const TextCase kWriteParsedCases[] = {
    {"wss://host/tunnel", "wss://host/tunnel"},
    {"WSS://Host/Tunnel", "wss://Host/Tunnel"},
    {"wss://host/a%2Fb", "wss://host/a%2Fb"},
    {"wss://host/a%2fb", "wss://host/a%2fb"},
    {"wss://host/%7e", "wss://host/%7e"},
    {"wss://host/a b", "wss://host/a%20b"},
    {"wss://host/caf\u00e9", "wss://host/caf%C3%A9"},
    // A raw path with a character outside the allowed set is escaped
    // afresh from the decoded path, so its escaped "/" is lost too.
    {"wss://host/a%2Fb c", "wss://host/a/b%20c"},
    {"wss://host/a'b(c)*!;", "wss://host/a'b(c)*!;"},
    {"wss://host/t?", "wss://host/t?"},
    {"wss://host/t#", "wss://host/t"},
    {"wss://host/t?a=%zz", "wss://host/t?a=%zz"},
    {"wss://host/t#x", "wss://host/t#x"},
    {"wss://host/t#a b", "wss://host/t#a%20b"},
    {"wss://host/t#%2Fx", "wss://host/t#%2Fx"},
    {"wss://host/t#a?b/c", "wss://host/t#a?b/c"},
    {"wss://host/t#f#g", "wss://host/t#f%23g"},
    // The password is written in clear.
    {"wss://u:p@host/", "wss://u:p@host/"},
    {"wss://u:@host/", "wss://u:@host/"},
    {"wss://@host/", "wss://@host/"},
    {"wss://u!*:p(@host/", "wss://u%21%2A:p%28@host/"},
    {"wss://a%40b:p%3Aq@host/", "wss://a%40b:p%3Aq@host/"},
    {"localhost:8080", "localhost:8080"},
    {"mailto:a@b?s=x#f", "mailto:a@b?s=x#f"},
    {"host/tunnel", "host/tunnel"},
    {"?a=b", "?a=b"},
    {"", ""},
    {"*", "*"},
    {"/a:b", "/a:b"},
    {"http:/x", "http:/x"},
    {"http:///x", "http:///x"},
    {"http://", "http:"},
    {"http:", "http:"},
    {"///x", "///x"},
    // A path that begins with "//" keeps clear of the authority.
    {"%2F/x{", "/%2Fx%7B"},
    {"http:/%2Fx{", "http:/%2Fx%7B"},
    {"//host/x", "//host/x"},
    {"wss://[::1]:8443/t", "wss://[::1]:8443/t"},
    {"wss://[fe80::1%25en0]:80/", "wss://[fe80::1%25en0]:80/"},
    {"wss://[fe80::1%25%41]/", "wss://[fe80::1%25A]/"},
    {"wss://h\u00e9llo/", "wss://h%C3%A9llo/"},
    {"wss://h%25/", "wss://h%25/"},
    {"wss://host:/", "wss://host:/"},
    // A raw path that cannot be kept (a raw byte of 0x80 or above) is escaped
    // afresh, and the fresh spelling still needs the writer's guards.
    {"a%3Ab/\xff", "./a:b/%FF"},
    {"wss:/%2Fb\xff", "wss:/%2Fb%FF"},
};

TEST(WriterTest, WritesParsedURLs) {
  for (const auto& c : kWriteParsedCases) {
    EXPECT_EQ(toString(mustParse(c.in)), c.want) << "input: " << c.in;
  }
}

TEST(WriterTest, HandBuiltRecords) {
  // A relative path whose first segment holds ":" gets "./" so it does not
  // read back as a scheme.
  EXPECT_EQ(toString(URL{.path = "a:b/c"}), "./a:b/c");
  EXPECT_EQ(toString(URL{.path = "a/b:c"}), "a/b:c");
  // A host and a relative path stay apart.
  EXPECT_EQ(toString(URL{.host = "h", .path = "p"}), "//h/p");
  EXPECT_EQ(toString(URL{.scheme = "http", .path = "p"}), "http:///p");
  // Without an authority, a path that begins with "//" must not read back as
  // one.
  EXPECT_EQ(toString(URL{.path = "//x"}), "/%2Fx");
  EXPECT_EQ(toString(URL{.path = "///x"}), "///x");
  EXPECT_EQ(toString(URL{.scheme = "http", .path = "//x", .omitHost = true}), "http:/%2Fx");
  EXPECT_EQ(toString(URL{.scheme = "http", .path = "///x", .omitHost = true}), "http:/%2F/x");
  // A raw path that no longer encodes the path is ignored.
  EXPECT_EQ(toString(URL{.scheme = "http", .host = "h", .path = "/new", .rawPath = "/old%2F"}),
            "http://h/new");
  EXPECT_EQ(toString(URL{.scheme = "http", .host = "h", .fragment = "new", .rawFragment = "o%20"}),
            "http://h#new");
  EXPECT_EQ(toString(URL{.scheme = "http", .user = Userinfo{"a b", "p@ss:/", true}, .host = "h"}),
            "http://a%20b:p%40ss%3A%2F@h");
  EXPECT_EQ(toString(URL{.scheme = "http", .host = "[fe80::1%en0]:8080"}),
            "http://[fe80::1%25en0]:8080");
  EXPECT_EQ(toString(URL{.scheme = "http", .host = "a b"}), "http://a%20b");
  EXPECT_EQ(toString(URL{.forceQuery = true}), "?");
  // The empty-authority mark only matters without a host.
  EXPECT_EQ(toString(URL{.scheme = "http", .host = "h", .path = "/x", .omitHost = true}),
            "http://h/x");
  EXPECT_EQ(toString(URL{.scheme = "http", .path = "/x", .omitHost = true}), "http:/x");
}

// The decoded record: the writer may escape a component afresh, so what
// must survive a round trip is what the components mean, not how they were
// written; how they are written must then be stable.
URL decoded(URL u) {
  u.rawPath.clear();
  u.rawFragment.clear();
  return u;
}

// What parses and is written parses again to the same record, and writing
// that record again gives the same text.
TEST(WriterTest, RoundTripProperty) {
  const std::string_view inputs[] = {
      "wss://host/tunnel?role=device&session=s1",
      "WSS://U%20ser:P%40ss@Host:443/a%2Fb/c d/caf\u00e9?x=1&y=%zz#frag%20ment",
      "wss://[fe80::1%25en%200]:8443/%7e?#",
      "wss://[::ffff:1.2.3.4]/",
      "http://h%C3%A9llo:/",
      "http://a!$&'()*+,;=b/p;q=1/r:s@t",
      "https://@h/?",
      "https://u:@h",
      "localhost:8080?x",
      "mailto:someone@example.com#top",
      "host/tunnel?a=b",
      "./a:b",
      "?only=query",
      "#only-fragment",
      "#%2F%23",
      "*",
      "http:/omitted/host",
      "http:///empty/host",
      "///three/slashes",
      "//net/path",
      "http://h/%2e%2E/./../x",
      "http://h/t#a b?c",
      "http://h/t#f#g",
      "http://h/t#\n",
      "http://h/%25%2B+",
      "http://h?a?b?",
      "http://h/??",
  };
  for (auto in : inputs) {
    SCOPED_TRACE(testing::Message() << "input: " << in);
    const URL first = mustParse(in);
    const std::string text = toString(first);
    auto again = parse(text);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(decoded(again.value()), decoded(first)) << "written: " << text;
    EXPECT_EQ(toString(again.value()), text);
  }
}

// The same over texts assembled at random from pieces that exercise every
// branch of the parser; a fixed seed keeps the run reproducible.
TEST(WriterTest, RoundTripPropertyOnGeneratedTexts) {
  const std::string_view pieces[] = {
      "wss:", "HTTP:", "x+y:", "//",     "/",
      "///",  "?",     "#",    "@",      ":",
      "::",   "[",     "]",    "[::1]",  "[fe80::1%25en0]",
      "%25",  "%2F",   "%2f",  "%7e",    "%C3%A9",
      "%zz",  "%",     "a",    "B",      "0",
      "80",   ".",     "..",   "-",      "_",
      "~",    "!",     "$",    "&",      "'",
      "(",    ")",     "*",    "+",      ",",
      ";",    "=",     " ",    "\u00e9", "\"",
      "<",    "{",     "^",
  };
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> count(0, 10);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    for (std::size_t n = count(rng); n > 0; --n) in.append(pieces[pick(rng)]);
    auto first = parse(in);
    if (!first.ok()) continue;
    ++parsed;
    const std::string text = toString(first.value());
    auto again = parse(text);
    ASSERT_TRUE(again.ok()) << "input: " << in << " written: " << text << ": "
                            << again.error().message();
    ASSERT_EQ(decoded(again.value()), decoded(first.value()))
        << "input: " << in << " written: " << text;
    ASSERT_EQ(toString(again.value()), text) << "input: " << in;
  }
  // Enough of them parse for the check to mean something.
  EXPECT_GT(parsed, 5000);
}

TEST(WriterTest, RequestURI) {
  const TextCase cases[] = {
      {"wss://host", "/"},
      {"wss://host?a=b", "/?a=b"},
      {"wss://host/t?", "/t?"},
      {"wss://host/a b?x#f", "/a%20b?x"},
      {"wss://host/a%2Fb?q", "/a%2Fb?q"},
      {"wss://u:p@host:80/p", "/p"},
      {"localhost:8080?x", "8080?x"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustParse(c.in).requestURI(), c.want) << c.in;
}

TEST(WriterTest, RedactedShowsAPresentPasswordAsStars) {
  const TextCase cases[] = {
      {"https://u:secret@h/p?q#f", "https://u:***@h/p?q#f"},
      {"https://u:@h/", "https://u:***@h/"},
      {"https://a%40b:p%40ss@h/", "https://a%40b:***@h/"},
      {"https://u@h/", "https://u@h/"},
      {"https://h/", "https://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustParse(c.in).redacted(), c.want) << c.in;
}

TEST(WriterTest, HostnameAndPort) {
  struct Case {
    std::string_view host, hostname, port;
  };
  const Case cases[] = {
      {"h", "h", ""},          {"h:80", "h", "80"},
      {"h:", "h", ""},         {"", "", ""},
      {"[::1]", "::1", ""},    {"[::1]:443", "::1", "443"},
      {"[::1]:", "::1", ""},   {"[fe80::1%en0]:80", "fe80::1%en0", "80"},
      {"a:b:80", "a:b", "80"},
  };
  for (const auto& c : cases) {
    URL u{.host = std::string(c.host)};
    EXPECT_EQ(u.hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.port(), c.port) << c.host;
  }
}

}  // namespace
}  // namespace url
