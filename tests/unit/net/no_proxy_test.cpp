#include "platform/net/no_proxy.h"

#include <gtest/gtest.h>

#include "platform/net/proxy.h"

namespace net {
namespace {

struct Case {
  const char* noProxy;
  const char* hostport;
  bool proxied;
};

// Each row: the exception list, the request's host:port, whether it goes
// through the proxy.
const Case kCases[] = {
    // No exceptions: everything but loopback is proxied.
    {"", "example.com:443", true},
    {"", "10.0.0.1:80", true},
    {"", "[2001:db8::1]:443", true},
    // Loopback never goes through a proxy, whatever the list says.
    {"", "localhost:443", false},
    {"", "LocalHost:8080", false},
    {"", "127.0.0.1:443", false},
    {"", "127.254.3.4:443", false},
    {"", "[::1]:443", false},
    {"", "[::ffff:127.0.0.1]:443", false},
    {"example.com", "localhost:443", false},
    {"", "localhost.example.com:443", true},
    {"", "128.0.0.1:443", true},
    // "*" matches everything, also among other entries.
    {"*", "example.com:443", false},
    {"*", "10.0.0.1:80", false},
    {"foo.org, * ,bar.org", "example.com:443", false},
    // IP addresses match themselves, in any spelling of the same address.
    {"10.0.0.1", "10.0.0.1:443", false},
    {"10.0.0.1", "10.0.0.2:443", true},
    {"2001:db8::1", "[2001:db8:0:0::1]:443", false},
    {"[2001:db8::1]", "[2001:db8::1]:443", false},
    {"2001:db8::1", "[2001:db8::2]:443", true},
    {"::ffff:10.0.0.1", "10.0.0.1:443", false},
    // An IP entry does not match host names, nor a name entry addresses.
    {"10.0.0.1", "host10.0.0.1:443", true},
    {"0.0.1", "10.0.0.1:443", true},
    // CIDR blocks, IPv4 and IPv6.
    {"10.0.0.0/8", "10.200.3.4:443", false},
    {"10.0.0.0/8", "11.0.0.1:443", true},
    {"192.168.1.0/25", "192.168.1.127:443", false},
    {"192.168.1.0/25", "192.168.1.128:443", true},
    {"0.0.0.0/0", "203.0.113.9:443", false},
    {"2001:db8::/32", "[2001:db8:ffff::1]:443", false},
    {"2001:db8::/32", "[2001:db9::1]:443", true},
    {"2001:db8::/32", "10.0.0.1:443", true},
    {"10.0.0.0/8", "ten.example:443", true},
    {"::ffff:10.0.0.0/104", "10.1.2.3:443", false},
    {"::ffff:10.0.0.0/104", "11.1.2.3:443", true},
    // A host name matches itself and its subdomains, at label boundaries.
    {"example.com", "example.com:443", false},
    {"example.com", "relay.example.com:443", false},
    {"example.com", "a.b.example.com:443", false},
    {"example.com", "badexample.com:443", true},
    {"example.com", "example.com.evil.org:443", true},
    // A leading "." or "*." matches the subdomains only.
    {".example.com", "relay.example.com:443", false},
    {".example.com", "example.com:443", true},
    {"*.example.com", "relay.example.com:443", false},
    {"*.example.com", "example.com:443", true},
    // Ports: an entry with a port matches that port only.
    {"example.com:443", "example.com:443", false},
    {"example.com:443", "example.com:8443", true},
    {"example.com:443", "relay.example.com:443", false},
    {".example.com:8443", "relay.example.com:8443", false},
    {"10.0.0.1:443", "10.0.0.1:443", false},
    {"10.0.0.1:443", "10.0.0.1:80", true},
    {"[2001:db8::1]:443", "[2001:db8::1]:443", false},
    {"[2001:db8::1]:443", "[2001:db8::1]:80", true},
    // Case does not count, on either side.
    {"EXAMPLE.COM", "Relay.Example.Com:443", false},
    {"Example.Com", "EXAMPLE.com:443", false},
    // Hosts come with their names in ASCII form; an entry may be written
    // either way.
    {"bücher.example", "xn--bcher-kva.example:443", false},
    {".BÜCHER.example:443", "eu.xn--bcher-kva.example:443", false},
    {"xn--bcher-kva.example", "xn--bcher-kva.example:443", false},
    {"bücher.example", "bucher.example:443", true},
    {"-bücher.example", "xn---bcher-4ya.example:443", true},  // refused: matches nothing
    // Entries are trimmed; empty ones and ones without host are skipped.
    {"  foo.org ,\texample.com  ", "example.com:443", false},
    {",, ,", "example.com:443", true},
    {":443", "example.com:443", true},
    {".", "example.com:443", true},
    {"*.", "example.com:443", true},
    // The first match decides; non-matching entries around it do not matter.
    {"foo.org,10.0.0.0/8,bar.net", "bar.net:443", false},
    {"foo.org,10.0.0.0/8,bar.net", "baz.net:443", true},
};

TEST(NoProxy, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(useProxy(c.noProxy, c.hostport), c.proxied)
        << "NO_PROXY=\"" << c.noProxy << "\" host " << c.hostport;
  }
}

TEST(NoProxy, LoopbackHosts) {
  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_TRUE(isLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  EXPECT_FALSE(isLoopbackHost("::2"));
  EXPECT_FALSE(isLoopbackHost("localhost6"));
  EXPECT_FALSE(isLoopbackHost("0.0.0.0"));
}

}  // namespace
}  // namespace net
