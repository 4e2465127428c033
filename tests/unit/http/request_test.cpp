/*
 * Checks how a request is turned into HTTP/1.1 bytes and how its Host value and fields are
 * validated. serializeRequest writes the request line in origin form, or in absolute form when
 * WireOptions asks. Host and User-Agent come first, then the caller's fields sorted by name in the
 * caller's spelling, then the gzip offer, then any proxy authorization. hostField derives Host
 * from the URL, and validateRequest reports faults without echoing field values.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

namespace http {
namespace {

url::URL mustParse(std::string_view text) {
  base::Result<url::URL> u = url::parse(text);
  EXPECT_TRUE(u.ok()) << u.error().message();
  return u.value();
}

// The fields of an upgrade request as the dial sets them.
Header upgradeFields() {
  // Fields are set in an arbitrary order here; the expected bytes list them sorted by name.
  Header h{{"Authorization", {"Bearer t0ken"}}};
  h.set("Connection", "Upgrade");
  h.set("Upgrade", "websocket");
  h.set("Sec-Websocket-Version", "13");
  h.set("Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return h;
}

TEST(Request, OriginFormBytes) {
  // The fragment is never sent. The escape %20 stays as written, and port 443 stays in Host
  // although the scheme is http.
  Request req{mustParse("http://relay.example:443/tunnel/a%20b?role=device&session=s1#frag"),
              upgradeFields()};
  // Empty WireOptions gives origin form with no proxy field. Accept-Encoding: gzip is added after
  // the caller's sorted fields.
  EXPECT_EQ(serializeRequest(req, {}),
            "GET /tunnel/a%20b?role=device&session=s1 HTTP/1.1\r\n"
            "Host: relay.example:443\r\n"
            "User-Agent: varnod/1\r\n"
            "Authorization: Bearer t0ken\r\n"
            "Connection: Upgrade\r\n"
            "Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-Websocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
}

// Absolute form puts the whole URL in the request line. Proxy-Authorization goes last, after the
// gzip offer.
TEST(Request, AbsoluteFormWithProxyCredentials) {
  Request req{mustParse("http://relay.example/?session=s1"), {{"Authorization", {"Bearer x"}}}};
  WireOptions wire;
  wire.absoluteForm = true;
  wire.proxyAuthorization = "Basic dTpw";
  EXPECT_EQ(serializeRequest(req, wire),
            "GET http://relay.example/?session=s1 HTTP/1.1\r\n"
            "Host: relay.example\r\n"
            "User-Agent: varnod/1\r\n"
            "Authorization: Bearer x\r\n"
            "Accept-Encoding: gzip\r\n"
            "Proxy-Authorization: Basic dTpw\r\n"
            "\r\n");
}

// Caller values for User-Agent and Accept-Encoding replace the defaults but keep their fixed
// positions. The caller's Host and Content-Length do not appear in the output. Sorting is
// bytewise, so the lower-case "authorization" comes after every capitalised name.
TEST(Request, FieldsAsTheCallerSpellsThem) {
  Header h;
  h.add("authorization", "lower case sorts after upper case");
  h.add("X-Multi", "one");
  h.add("x-multi", "two");  // same field: a second line under the first spelling
  h.add("Accept-Encoding", "identity");
  h.add("User-Agent", "caller/2");
  h.add("Host", "ignored.example");
  h.add("Content-Length", "5");
  Request req{mustParse("http://h.example/p"), h};
  EXPECT_EQ(serializeRequest(req, {}),
            "GET /p HTTP/1.1\r\n"
            "Host: h.example\r\n"
            "User-Agent: caller/2\r\n"
            "Accept-Encoding: identity\r\n"
            "X-Multi: one\r\n"
            "X-Multi: two\r\n"
            "authorization: lower case sorts after upper case\r\n"
            "\r\n");
}

// With a Range field the request carries no Accept-Encoding at all.
TEST(Request, NoGzipOfferWithRange) {
  Request req{mustParse("http://h.example/"), {{"Range", {"bytes=0-1"}}}};
  EXPECT_EQ(serializeRequest(req, {}).find("Accept-Encoding"), std::string::npos);
}

TEST(Request, HostField) {
  struct Case {
    const char* url;
    const char* host;
  };
  // A port is kept as written, and an empty port is dropped. The case of the host is kept, an IPv6
  // zone is removed, and user information is never included.
  const Case cases[] = {
      {"ws://relay.example/", "relay.example"},
      {"wss://relay.example:443/", "relay.example:443"},  // a default port stays as written
      {"ws://relay.example:/", "relay.example"},          // empty port dropped
      {"ws://Relay.Example:8080/", "Relay.Example:8080"},
      {"ws://[::1]:80/", "[::1]:80"},
      {"ws://[fe80::1%25eth0]:8080/", "[fe80::1]:8080"},  // zone dropped
      {"ws://[fe80::1%25eth0]/", "[fe80::1]"},
      {"ws://user:pw@relay.example/", "relay.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostField(mustParse(c.url)), c.host) << c.url;
  }
}

TEST(Request, Validation) {
  // A valid request yields an error that tests false.
  EXPECT_FALSE(validateRequest({mustParse("http://h.example/"), upgradeFields()}));
  // The URL has an empty authority, so there is no host.
  EXPECT_EQ(validateRequest({mustParse("http:///path"), {}}).message(), "no Host in request URL");
  // A space makes a field name invalid; the name is quoted in the message.
  EXPECT_EQ(validateRequest({mustParse("http://h/"), {{"Bad Name", {"v"}}}}).message(),
            "invalid header field name \"Bad Name\"");
  // The value is never shown: it may be a credential.
  EXPECT_EQ(validateRequest({mustParse("http://h/"), {{"Authorization", {"Bearer a\r\nX: y"}}}})
                .message(),
            "invalid header field value for \"Authorization\"");
}

}  // namespace
}  // namespace http
