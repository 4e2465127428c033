/*
 * Checks how a redirect chain builds each next request from the previous request and a Location
 * value. It covers which statuses are followed, how a host is matched against a domain, when
 * credential fields are removed, the Referer that is added, and how the target URL is resolved and
 * its scheme mapped. A RedirectChain is built from the first request. Each hop then calls
 * next(prev, location), and the result is fed back as prev for the following hop, so a drop of
 * credentials has to hold across the whole chain.
 */
#include "platform/http/redirect.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/base/quote.h"

namespace http {
namespace {

// Parses a URL that a case depends on. A parse failure is recorded as a non-fatal test failure
// carrying the parser's message.
url::URL mustParse(std::string_view text) {
  base::Result<url::URL> u = url::parse(text);
  EXPECT_TRUE(u.ok()) << u.error().message();
  return u.value();
}

// Six credential fields, plus Sec-Websocket-Key as a control field that carries no credential and
// must reach every hop.
Header credentials() {
  return Header{{"Authorization", {"Bearer t"}},
                {"Cookie", {"c=1"}},
                {"Cookie2", {"c=2"}},
                {"Www-Authenticate", {"x"}},
                {"Proxy-Authorization", {"Basic x"}},
                {"Proxy-Authenticate", {"x"}},
                {"Sec-Websocket-Key", {"k"}}};
}

// Checks that each of the six credential names is present or absent as `present` says; the name is
// streamed so a failure shows which field broke the rule.
void expectCredentials(const Header& h, bool present) {
  for (const char* name : {"Authorization", "Cookie", "Cookie2", "Www-Authenticate",
                           "Proxy-Authorization", "Proxy-Authenticate"}) {
    EXPECT_EQ(h.has(name), present) << name;
  }
  EXPECT_EQ(h.get("Sec-Websocket-Key"), "k");  // every other field goes on every hop
}

// The first list must count as followed redirects. The second mixes 3xx codes outside that set
// with non-redirect statuses, and each of these must not.
TEST(Redirect, FollowedStatuses) {
  for (int s : {301, 302, 303, 307, 308}) EXPECT_TRUE(isFollowedRedirect(s)) << s;
  for (int s : {300, 304, 305, 306, 200, 101, 401}) EXPECT_FALSE(isFollowedRedirect(s)) << s;
}

// A host matches when it equals the domain, ignoring case, or ends in a dot plus the domain. For
// example "evilrelay.example" fails because no dot precedes "relay.example". Addresses match only
// exactly.
TEST(Redirect, DomainOrSubdomain) {
  struct Case {
    const char* host;
    const char* domain;
    bool match;
  };
  const Case cases[] = {
      {"relay.example", "relay.example", true},
      {"eu.relay.example", "relay.example", true},
      {"a.b.relay.example", "relay.example", true},
      {"EU.Relay.Example", "relay.example", true},
      {"evilrelay.example", "relay.example", false},
      {"relay.example.evil", "relay.example", false},
      {"example", "relay.example", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"x.127.0.0.1", "127.0.0.1", false},  // an address has no subdomains
      {"::1", "::1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDomainOrSubdomain(c.host, c.domain), c.match) << c.host << " in " << c.domain;
  }
}

// The token goes only to the first request's host and its subdomains, and
// never from TLS into plain text.
TEST(Redirect, WhereCredentialsGo) {
  struct Case {
    const char* from;
    const char* location;
    bool credentials;
  };
  // Going from TLS to ws or http drops credentials even on the same host. Going from http to wss
  // keeps them. The scheme-relative "//relay.example/b" is resolved against an http base, so it
  // stays plain text on the same host.
  const Case cases[] = {
      {"https://relay.example/a?x=1", "/b", true},
      {"https://relay.example/a", "https://relay.example:8443/b", true},  // ports are not compared
      {"https://relay.example/a", "wss://eu.relay.example/b", true},
      {"https://relay.example/a", "https://RELAY.example/b", true},
      {"https://relay.example/a", "https://other.example/b", false},
      {"https://relay.example/a", "https://example/b", false},
      {"https://relay.example/a", "ws://relay.example/b", false},
      {"https://relay.example/a", "http://relay.example:8080/b", false},
      {"https://relay.example/a", "ws://eu.relay.example/b", false},
      {"https://127.0.0.1:8443/a", "http://127.0.0.1/b", false},
      {"http://relay.example/a", "ws://relay.example:8080/b", true},
      {"http://relay.example/a", "wss://relay.example/b", true},
      {"http://relay.example/a", "//relay.example/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    // A fresh chain per row, so a drop in one row cannot affect the next.
    Request first{mustParse(c.from), credentials()};
    RedirectChain chain(first);
    base::Result<Request> next = chain.next(first, c.location);
    // ASSERT leaves the whole test, so later rows go unchecked after a failure here.
    ASSERT_TRUE(next.ok()) << next.error().message();
    expectCredentials(next.value().header, c.credentials);
  }
}

// Hosts are compared with their names in ASCII form, whichever way each is
// spelled; the Referer names the host as it was sent.
TEST(Redirect, SpellingsOfOneHostAreOneHost) {
  struct Case {
    const char* from;
    const char* location;
    bool credentials;
  };
  // The cases treat each mixed spelling as one host. "bucher.example" is a different name, so its
  // credentials are dropped.
  const Case cases[] = {
      {"https://bücher.example/a", "https://xn--bcher-kva.example/b", true},
      {"https://bücher.example/a", "https://BÜCHER.example/b", true},
      {"https://bücher.example/a", "wss://eu.xn--bcher-kva.example/b", true},
      {"https://xn--bcher-kva.example/a", "https://eu.bücher.example/b", true},
      {"https://bücher.example/a", "https://bucher.example/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Request first{mustParse(c.from), credentials()};
    RedirectChain chain(first);
    base::Result<Request> next = chain.next(first, c.location);
    ASSERT_TRUE(next.ok()) << next.error().message();
    expectCredentials(next.value().header, c.credentials);
    // The expected Referer is the same for every row, including rows whose first URL uses the
    // non-ASCII spelling, so the parsed first URL must already hold its host in ASCII form.
    EXPECT_EQ(next.value().header.get("Referer"), "https://xn--bcher-kva.example/a");
  }
}

// Once a hop has gone without them, no later hop brings the credentials
// back, whether it returns to the first host or to TLS.
TEST(Redirect, CredentialsStayOffOnceDropped) {
  struct Hop {
    const char* location;
    bool credentials;
  };
  struct Case {
    const char* first;
    std::vector<Hop> hops;
  };
  // Third case: the first hop stays on TLS and the same host, so it keeps the credentials. The ws
  // hop drops them, and the later wss hop back to the same host does not restore them.
  const Case cases[] = {
      {"http://relay.example/",
       {{"http://other.example/", false}, {"http://relay.example/again", false}}},
      {"https://relay.example/",
       {{"http://relay.example/plain", false}, {"https://relay.example/again", false}}},
      {"https://relay.example/",
       {{"https://relay.example/more", true},
        {"ws://relay.example/plain", false},
        {"wss://relay.example/again", false}}},
  };
  for (const Case& c : cases) {
    // One chain serves all hops of a case; only prev changes from hop to hop.
    Request prev{mustParse(c.first), credentials()};
    RedirectChain chain(prev);
    for (const Hop& hop : c.hops) {
      SCOPED_TRACE(hop.location);
      base::Result<Request> next = chain.next(prev, hop.location);
      ASSERT_TRUE(next.ok()) << next.error().message();
      expectCredentials(next.value().header, hop.credentials);
      // The next hop starts from this already stripped request. Credentials could only come back
      // if the chain re-added them from the first request, and the expectations check that it does
      // not.
      prev = std::move(next).value();
    }
  }
}

TEST(Redirect, TargetAndReferer) {
  struct Case {
    const char* from;
    const char* location;
    const char* target;   // scheme mapped
    const char* referer;  // "" for none
  };
  // "c?d=2" replaces the last path segment of /a/b and drops the old query, giving /a/c?d=2. wss
  // maps to https and ws to http, while ftp is left unmapped and still gets a Referer.
  const Case cases[] = {
      // The target keeps the user information (it is never sent); the
      // Referer does not.
      {"http://u:pw@relay.example/a/b?q=1", "c?d=2", "http://u:pw@relay.example/a/c?d=2",
       "http://relay.example/a/b?q=1"},
      {"http://relay.example/a", "wss://relay.example/s", "https://relay.example/s",
       "http://relay.example/a"},
      {"https://relay.example/a", "http://relay.example/plain", "http://relay.example/plain", ""},
      {"https://relay.example/a", "ws://relay.example/plain", "http://relay.example/plain", ""},
      {"https://relay.example/a", "/same", "https://relay.example/same", "https://relay.example/a"},
      {"http://relay.example/a", "ftp://relay.example/f", "ftp://relay.example/f",
       "http://relay.example/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // The starting header has no Referer, so any Referer seen must come from next.
    Request prev{mustParse(c.from), {{"Authorization", {"Bearer t"}}}};
    RedirectChain chain(prev);
    base::Result<Request> next = chain.next(prev, c.location);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(url::toString(next.value().url), c.target);
    EXPECT_EQ(next.value().header.get("Referer"), c.referer);
    // Presence is checked separately, because get gives "" both for a missing field and for an
    // empty one.
    EXPECT_EQ(next.value().header.has("Referer"), std::string_view(c.referer) != "");
  }
}

// The error quotes the Location and appends the parser's own message for the same text. The
// expectation is built from url::parse, so it does not depend on the parser's wording.
TEST(Redirect, UnparsableLocation) {
  Request prev{mustParse("http://relay.example/"), {}};
  RedirectChain chain(prev);
  // The bracket of the address literal is never closed.
  const std::string location = "http://[::1/x";
  base::Result<Request> next = chain.next(prev, location);
  base::Result<url::URL> why = url::parse(location);
  ASSERT_FALSE(why.ok());
  EXPECT_EQ(next.error().message(),
            "failed to parse Location header \"http://[::1/x\": " + why.error().message());
}

}  // namespace
}  // namespace http
