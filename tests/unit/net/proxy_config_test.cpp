/*
 * Tests the pure logic of proxy settings. It reads the environment into a ProxyConfig, parses a
 * proxy value into a URL, chooses a proxy for a scheme and host, and formats the Basic credential
 * and the proxy's dial address. Environment cases go through configFrom, which feeds a map to
 * ProxyConfig::fromLookup, so only the read-once test touches real process variables. proxyText
 * turns each proxyFor result into one string, so every case table compares a single value. No
 * network is used.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "platform/net/proxy.h"

namespace net {
namespace {

// An absent name yields an empty string, so fromLookup cannot tell a missing variable from one set
// to empty, and the cases below treat both as "not set".
ProxyConfig configFrom(const std::map<std::string, std::string>& env) {
  return ProxyConfig::fromLookup([&env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// Each want lists httpProxy, httpsProxy, noProxy and cgi, in that order. For each setting the
// upper-case name wins when it is non-empty, and an empty upper-case value falls through to the
// lower-case one. cgi is true only for a non-empty REQUEST_METHOD.
TEST(ProxyConfig, UpperCaseFirstThenLowerCaseFirstNonEmptyCounts) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxyConfig want;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HTTPS_PROXY", "a:1"}, {"https_proxy", "b:2"}}, {"", "a:1", "", false}},
      {{{"https_proxy", "b:2"}}, {"", "b:2", "", false}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "b:2"}}, {"", "b:2", "", false}},
      {{{"HTTP_PROXY", "h:1"}, {"http_proxy", "l:1"}}, {"h:1", "", "", false}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "l:1"}}, {"l:1", "", "", false}},
      {{{"NO_PROXY", "a.org"}, {"no_proxy", "b.org"}}, {"", "", "a.org", false}},
      {{{"NO_PROXY", ""}, {"no_proxy", "b.org"}}, {"", "", "b.org", false}},
      {{{"REQUEST_METHOD", "GET"}}, {"", "", "", true}},
      {{{"REQUEST_METHOD", ""}}, {"", "", "", false}},
  };
  for (const Case& c : cases) {
    ProxyConfig got = configFrom(c.env);
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
    EXPECT_EQ(got.cgi, c.want.cgi);
  }
}

// The first call fixes the value. The variable is then set to the old value plus a suffix, so it
// differs even when the old value was non-empty. The second call must still return the same object
// holding the old value.
TEST(ProxyConfig, FromEnvironmentIsReadOnce) {
  const ProxyConfig& first = ProxyConfig::fromEnvironment();
  const std::string before = first.httpsProxy;
  ASSERT_EQ(::setenv("HTTPS_PROXY", (before + "changed.example:1").c_str(), 1), 0);
  const ProxyConfig& second = ProxyConfig::fromEnvironment();
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.httpsProxy, before);
}

TEST(ProxyConfig, ParseProxyURLRetriesWithHttpScheme) {
  struct Case {
    const char* raw;
    std::optional<std::string> scheme, host;  // nullopt: no proxy
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"http://proxy.example:3128", "http", "proxy.example:3128", std::nullopt},
      {"HTTPS://proxy.example", "https", "proxy.example", std::nullopt},
      {"socks5://127.0.0.1:1080", "socks5", "127.0.0.1:1080", std::nullopt},
      {"socks5h://proxy.example", "socks5h", "proxy.example", std::nullopt},
      // No scheme: read again as http.
      {"proxy.example", "http", "proxy.example", std::nullopt},
      {"proxy.example:3128", "http", "proxy.example:3128", std::nullopt},
      {"127.0.0.1:3128", "http", "127.0.0.1:3128", std::nullopt},
      {"[::1]:3128", "http", "[::1]:3128", std::nullopt},
      {"user:secret@proxy.example:3128", "http", "proxy.example:3128", "user"},
      // A scheme but no host: read again as http.
      {"localhost:3128", "http", "localhost:3128", std::nullopt},
      // A value whose retry happens to parse is kept, however odd.
      {"http://proxy example:80", "http", "http:", std::nullopt},
      // Neither reading parses: ignored.
      {"%zz", std::nullopt, std::nullopt, std::nullopt},
      {"http://%zz", std::nullopt, std::nullopt, std::nullopt},
      {"proxy\x01.example", std::nullopt, std::nullopt, std::nullopt},
      {"[::1", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parseProxyURL(c.raw);
    // ASSERT_EQ ends the whole test on the first mismatch, before any field below could be read
    // from an empty optional.
    ASSERT_EQ(got.has_value(), c.scheme.has_value()) << c.raw;
    if (!got) continue;
    EXPECT_EQ(got->scheme, *c.scheme) << c.raw;
    EXPECT_EQ(got->host, *c.host) << c.raw;
    EXPECT_EQ(got->user.has_value(), c.user.has_value()) << c.raw;
    if (got->user && c.user) {
      EXPECT_EQ(got->user->username, *c.user) << c.raw;
    }
  }
}

// Three outcomes become one string: an error as "error: " plus its message, no proxy as "direct",
// and otherwise the proxy URL as text, which shows whether a scheme was added.
std::string proxyText(const base::Result<std::optional<url::URL>>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  if (!r.value()) return "direct";
  return url::toString(*r.value());
}

TEST(ProxyFor, ChoosesBySchemeAndHonoursExceptions) {
  ProxyConfig cfg;
  cfg.httpProxy = "http-proxy.example:3128";
  cfg.httpsProxy = "https://secure-proxy.example";
  cfg.noProxy = "internal.example,10.0.0.0/8,relay.example:8443";
  struct Case {
    const char* scheme;
    const char* host;
    const char* want;
  };
  // Loopback names and addresses go direct even though noProxy does not list them. ftp has no
  // proxy setting, so it goes direct too.
  const Case cases[] = {
      {"https", "relay.example", "https://secure-proxy.example"},
      {"http", "relay.example", "http://http-proxy.example:3128"},
      {"https", "a.internal.example", "direct"},
      {"https", "10.1.2.3:443", "direct"},
      {"https", "localhost", "direct"},
      {"https", "127.0.0.1:8443", "direct"},
      {"http", "[::1]:80", "direct"},
      // The URL's port, or the scheme's default, meets port entries.
      {"https", "relay.example:8443", "direct"},
      {"https", "relay.example:443", "https://secure-proxy.example"},
      {"ftp", "relay.example", "direct"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxyText(proxyFor(cfg, c.scheme, c.host)), c.want) << c.scheme << " " << c.host;
  }

  // Port entries here meet only the scheme's default port. https to a.example means port 443 and
  // meets "a.example:443"; http means port 80 and does not.
  ProxyConfig byDefaultPort;
  byDefaultPort.httpsProxy = "proxy.example:1";
  byDefaultPort.httpProxy = "proxy.example:1";
  byDefaultPort.noProxy = "a.example:443,b.example:80";
  EXPECT_EQ(proxyText(proxyFor(byDefaultPort, "https", "a.example")), "direct");
  EXPECT_EQ(proxyText(proxyFor(byDefaultPort, "http", "a.example")), "http://proxy.example:1");
  EXPECT_EQ(proxyText(proxyFor(byDefaultPort, "http", "b.example")), "direct");
  // "b.example:" has an empty port, which does not meet the port-80 entry for an https request, so
  // the request is proxied. The proxy value has no scheme and comes back as http.
  EXPECT_EQ(proxyText(proxyFor(byDefaultPort, "https", "b.example:")), "http://proxy.example:1");
}

// A proxy value that fails both readings in parseProxyURL is treated as no proxy, not as an error.
TEST(ProxyFor, UnparsableValueMeansDirect) {
  ProxyConfig cfg;
  cfg.httpsProxy = "http://%zz";
  EXPECT_EQ(proxyText(proxyFor(cfg, "https", "relay.example")), "direct");
}

// With cgi set, http requests fail with kCgiProxyRefused for every host, loopback included, so the
// refusal comes before the loopback bypass. https requests still use HTTPS_PROXY and still send
// localhost direct.
TEST(ProxyFor, CgiRefusesHttpProxyForEveryHostButNotHttps) {
  ProxyConfig cfg = configFrom({{"HTTP_PROXY", "proxy.example:3128"},
                                {"HTTPS_PROXY", "proxy.example:3129"},
                                {"REQUEST_METHOD", "POST"}});
  for (const char* host : {"relay.example", "localhost", "127.0.0.1:80"}) {
    auto r = proxyFor(cfg, "http", host);
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_TRUE(r.error().sameAs(kCgiProxyRefused)) << r.error().message();
  }
  EXPECT_EQ(kCgiProxyRefused.message(), "refusing to use HTTP_PROXY value in CGI environment");
  EXPECT_EQ(proxyText(proxyFor(cfg, "https", "relay.example")), "http://proxy.example:3129");
  EXPECT_EQ(proxyText(proxyFor(cfg, "https", "localhost")), "direct");

  // Nothing to refuse without an HTTP_PROXY value.
  ProxyConfig noHttp = configFrom({{"HTTPS_PROXY", "p:1"}, {"REQUEST_METHOD", "GET"}});
  EXPECT_EQ(proxyText(proxyFor(noHttp, "http", "relay.example")), "direct");
}

// The third field says whether a password is set. When it is false the password text is dropped,
// so "" and "ignored" encode alike.
TEST(BasicAuth, EncodesUserColonPassword) {
  EXPECT_EQ(basicAuth({"Aladdin", "open sesame", true}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuth({"user", "", false}), "Basic dXNlcjo=");
  EXPECT_EQ(basicAuth({"user", "ignored", false}), "Basic dXNlcjo=");
  EXPECT_EQ(basicAuth({"", "", true}), "Basic Og==");
  EXPECT_EQ(basicAuth({"u", "p:w@\xc3\xa9", true}), "Basic dTpwOndAw6k=");
}

// The address is host:port, using the scheme's default port when the URL names none: 80, 443, or
// 1080 for both SOCKS schemes. IPv6 hosts keep their brackets.
TEST(ProxyAddress, DefaultPortsByScheme) {
  auto addr = [](const char* text) { return proxyAddress(url::parse(text).value()); };
  EXPECT_EQ(addr("http://p.example"), "p.example:80");
  EXPECT_EQ(addr("https://p.example"), "p.example:443");
  EXPECT_EQ(addr("socks5://p.example"), "p.example:1080");
  EXPECT_EQ(addr("socks5h://p.example"), "p.example:1080");
  EXPECT_EQ(addr("http://[::1]:3128"), "[::1]:3128");
  EXPECT_EQ(addr("socks5://[::1]"), "[::1]:1080");
}

}  // namespace
}  // namespace net
