#include "varnod/tunnel_url.h"

#include <gtest/gtest.h>

#include "varnod/config.h"

namespace varnod {
namespace {

struct TunnelCase {
  const char* name;
  std::string relayURL;
  std::string tunnel;    // the URL dialled
  std::string redacted;  // what the start line shows
  std::string session = "s1";
};

TEST(TunnelURL, SetsSessionAndRoleAndKeepsTheRest) {
  const TunnelCase cases[] = {
      {"plain", "wss://host/tunnel", "wss://host/tunnel?role=device&session=s1",
       "wss://host/tunnel"},
      {"replaces session values, keeps other keys, sorts bytewise",
       "wss://host/tunnel?v=2&session=old&session=older&Session=x",
       "wss://host/tunnel?Session=x&role=device&session=s1&v=2", "wss://host/tunnel"},
      {"role is always device", "wss://h/t?role=desktop", "wss://h/t?role=device&session=s1",
       "wss://h/t"},
      {"values of one key keep their order", "wss://h/t?a=2&a=1",
       "wss://h/t?a=2&a=1&role=device&session=s1", "wss://h/t"},
      {"piece without = gains one", "wss://h/t?flag", "wss://h/t?flag=&role=device&session=s1",
       "wss://h/t"},
      {"empty pieces vanish", "wss://h/t?a=1&&b=2", "wss://h/t?a=1&b=2&role=device&session=s1",
       "wss://h/t"},
      {"pieces with ; or a malformed escape vanish", "wss://h/t?a=1;b=2&c=%zz&d=1",
       "wss://h/t?d=1&role=device&session=s1", "wss://h/t"},
      {"query re-escaped", "wss://h/t?x=a%20b&y=a+b&z=%7e&w=%2b",
       "wss://h/t?role=device&session=s1&w=%2B&x=a+b&y=a+b&z=~", "wss://h/t"},
      {"session id escaped", "wss://h/t", "wss://h/t?role=device&session=a+b%2Fc%2B%C3%A9",
       "wss://h/t", "a b/c+\xC3\xA9"},
      {"keys sort by decoded bytes", "wss://h/t?%21=1&+=2",
       "wss://h/t?+=2&%21=1&role=device&session=s1", "wss://h/t"},
      {"scheme lower-cased, host and path not", "WSS://Host/Tunnel",
       "wss://Host/Tunnel?role=device&session=s1", "wss://Host/Tunnel"},
      {"trailing ? is dropped", "wss://host/tunnel?", "wss://host/tunnel?role=device&session=s1",
       "wss://host/tunnel"},
      {"trailing # is dropped", "wss://host/tunnel#", "wss://host/tunnel?role=device&session=s1",
       "wss://host/tunnel"},
      {"fragment stays at the end", "wss://host/tunnel#x",
       "wss://host/tunnel?role=device&session=s1#x", "wss://host/tunnel#x"},
      {"query and fragment", "wss://host/t?token=abc#f",
       "wss://host/t?role=device&session=s1&token=abc#f", "wss://host/t#f"},
      {"user name alone stays", "wss://user@host/t", "wss://user@host/t?role=device&session=s1",
       "wss://user@host/t"},
      {"password dialled, masked in the log", "wss://user:pw@host/t",
       "wss://user:pw@host/t?role=device&session=s1", "wss://user:***@host/t"},
      {"empty password masked too", "wss://user:@host/t",
       "wss://user:@host/t?role=device&session=s1", "wss://user:***@host/t"},
      {"at sign in the password", "wss://u:p@ss@host/t",
       "wss://u:p%40ss@host/t?role=device&session=s1", "wss://u:***@host/t"},
      {"escaped user name", "wss://us%40er:x%3Ay@[::1]:8443/t#f",
       "wss://us%40er:x%3Ay@[::1]:8443/t?role=device&session=s1#f",
       "wss://us%40er:***@[::1]:8443/t#f"},
      {"valid escapes in the path stay", "wss://host/a%2Fb",
       "wss://host/a%2Fb?role=device&session=s1", "wss://host/a%2Fb"},
      {"blank in the path escaped", "wss://host/a b", "wss://host/a%20b?role=device&session=s1",
       "wss://host/a%20b"},
      {"non-ASCII path escaped", "wss://host/\xC3\xA9", "wss://host/%C3%A9?role=device&session=s1",
       "wss://host/%C3%A9"},
      {"IPv6 literal with port", "wss://[::1]:8443/t", "wss://[::1]:8443/t?role=device&session=s1",
       "wss://[::1]:8443/t"},
      {"host and port without scheme is opaque", "localhost:8080",
       "localhost:8080?role=device&session=s1", "localhost:8080"},
      {"no scheme, no //: a path", "host/tunnel", "host/tunnel?role=device&session=s1",
       "host/tunnel"},
      {"only a query", "?a=b", "?a=b&role=device&session=s1", ""},
  };
  for (const TunnelCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = buildTunnelURL(c.relayURL, c.session);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.tunnel);
    EXPECT_EQ(redactURL(got.value()), c.redacted);
  }
}

TEST(TunnelURL, ConfigMethodUsesRelayURLAndSessionOnly) {
  config cfg{"wss://h/t", "s9", "secret-token", "127.0.0.1:1"};
  base::Result<std::string> got = cfg.tunnelURL();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), "wss://h/t?role=device&session=s9");
}

TEST(TunnelURL, KeepsTensOfThousandsOfParameters) {
  constexpr int kParams = 30000;
  std::string relay = "wss://h/t?";
  std::string want = "wss://h/t?";
  for (int i = 0; i < kParams; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%05d", i);
    relay += std::string(i ? "&" : "") + key + "=" + std::to_string(i);
    want += std::string(key) + "=" + std::to_string(i) + "&";
  }
  want += "role=device&session=s1";
  base::Result<std::string> got = buildTunnelURL(relay, "s1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), want);
}

TEST(TunnelURL, UnparsableRelayURLFailsWithTheParseError) {
  struct Case {
    std::string relayURL;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:8080",
       "invalid relay url: parse \"127.0.0.1:8080\": first path segment in URL cannot contain "
       "colon"},
      {":foo", "invalid relay url: parse \":foo\": missing protocol scheme"},
      {"wss://host:port/t",
       "invalid relay url: parse \"wss://host:port/t\": invalid port \":port\" after host"},
      {"wss://ho st/t",
       "invalid relay url: parse \"wss://ho st/t\": invalid character \" \" in host name"},
      {"wss://host/%zz", "invalid relay url: parse \"wss://host/%zz\": invalid URL escape \"%zz\""},
      // A fault in the fragment quotes the whole text.
      {"wss://host/t#%zz",
       "invalid relay url: parse \"wss://host/t#%zz\": invalid URL escape \"%zz\""},
      {"wss://[127.0.0.1]/t",
       "invalid relay url: parse \"wss://[127.0.0.1]/t\": invalid IP-literal"},
      {"wss://[::1/t", "invalid relay url: parse \"wss://[::1/t\": missing ']' in host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relayURL);
    base::Result<std::string> got = buildTunnelURL(c.relayURL, "s1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    // The parse error stays reachable behind the wrapping.
    EXPECT_EQ("invalid relay url: " + got.error().cause().message(), c.want);
  }
}

TEST(TunnelURL, ControlCharacterQuotedInTheMessage) {
  base::Result<std::string> got = buildTunnelURL("wss://host/t\n", "s1");
  ASSERT_FALSE(got.ok());
  const std::string prefix = "invalid relay url: parse \"wss://host/t\\n\": ";
  EXPECT_EQ(got.error().message().substr(0, prefix.size()), prefix);
  EXPECT_GT(got.error().message().size(), prefix.size());
}

TEST(RedactURL, UnparsableTextComesBackUnchanged) {
  for (std::string text : {std::string("wss://h/t\x01?token=x"), std::string("127.0.0.1:8080?a=b"),
                           std::string("wss://u:p w@h/t?x")}) {
    EXPECT_EQ(redactURL(text), text);
  }
}

TEST(RedactURL, DropsTheQueryOfAnyURL) {
  EXPECT_EQ(redactURL("wss://host/t?token=abc&x=1"), "wss://host/t");
  EXPECT_EQ(redactURL("wss://host/t?"), "wss://host/t?");  // empty-query mark as parsed
  EXPECT_EQ(redactURL("mailto:x?subject=y"), "mailto:x");
  EXPECT_EQ(redactURL(""), "");
}

// The usage text's form of the relay URL: its password masked as the start
// line masks it, the rest as given.
TEST(MaskURLPassword, MasksThePasswordAlone) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"ws://user:pw@host/t", "ws://user:***@host/t"},
      {"wss://u:p%40ss@host/t?a=1#f", "wss://u:***@host/t?a=1#f"},
      {"wss://u:@host/t", "wss://u:***@host/t"},
      // Without a password, or unparsable, the text comes back as it was.
      {"WSS://user@Host/t?b=2&a=1", "WSS://user@Host/t?b=2&a=1"},
      {"wss://u:pw@host:port/t", "wss://u:pw@host:port/t"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maskURLPassword(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace varnod
