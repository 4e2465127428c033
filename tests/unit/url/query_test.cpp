#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/url/query.h"
#include "platform/url/url.h"

namespace url {
namespace {

using namespace std::string_view_literals;

struct QueryCase {
  std::string_view in;
  std::string_view want;  // parseQuery then encodeQuery
};

const QueryCase kQueryReencodeCases[] = {
    {"", ""},
    {"a=2&a=1", "a=2&a=1"},   // values keep their order
    {"flag", "flag="},        // a piece without "=" gains one
    {"a=1&&b=2", "a=1&b=2"},  // empty pieces vanish
    {"&&&", ""},
    {"a=1;b=2", ""},  // a piece with ";" vanishes
    {"a=1;b=2&c=3", "c=3"},
    {"a=%zz", ""},         // malformed escape in the value
    {"%zz=1&b=1", "b=1"},  // ... or in the key
    {"a=%2&b=%", ""},
    {"x=a+b", "x=a+b"},
    {"x=a%20b", "x=a+b"},
    {"x=%7e", "x=~"},
    {"x=%2b", "x=%2B"},
    {"x=%2B", "x=%2B"},
    // Keys sort by decoded bytes: blank (0x20) ahead of "!" (0x21).
    {"%21=1&+=2", "+=2&%21=1"},
    {"=v&=w", "=v&=w"},  // the empty key is a key
    {"k=", "k="},
    {"a=1=2", "a=1%3D2"},  // cut at the first "="
    {"b=1&a=2&b=3", "a=2&b=1&b=3"},
    {"Session=x&session=y", "Session=x&session=y"},
    {"k=%C3%A9%00", "k=%C3%A9%00"},
};

TEST(QueryTest, Reencodes) {
  for (const auto& c : kQueryReencodeCases) {
    EXPECT_EQ(encodeQuery(parseQuery(c.in)), c.want) << "input: " << c.in;
  }
}

TEST(QueryTest, SplitsIntoKeysAndValueLists) {
  const Values v = parseQuery("a=1&b&a=2&c=x+y&c=&%41=%42");
  const Values want = {{"A", {"B"}}, {"a", {"1", "2"}}, {"b", {""}}, {"c", {"x y", ""}}};
  EXPECT_EQ(v, want);
}

TEST(QueryTest, EncodesEveryByteOutsideTheQuerySet) {
  EXPECT_EQ(encodeQuery({{"session", {"a b/c+\u00e9"}}}), "session=a+b%2Fc%2B%C3%A9");
  EXPECT_EQ(encodeQuery({{"k&=#?", {"v&=#?;"}}}), "k%26%3D%23%3F=v%26%3D%23%3F%3B");
  EXPECT_EQ(encodeQuery({{"-._~", {"*'()!"}}}), "-._~=%2A%27%28%29%21");
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"k", {}}}), "");
}

// The map's order is that of unsigned bytes: with signed chars, 0x80 and up
// would sort ahead of ASCII.
TEST(QueryTest, KeysSortAsUnsignedBytes) {
  Values v;
  for (std::string k : {"\xc3\xa9", "\x80", "\x7f", "z", "ab", "a", "A", "", "\xff"}) {
    v[k].push_back("");
  }
  EXPECT_EQ(encodeQuery(v), "=&A=&a=&ab=&z=&%7F=&%80=&%C3%A9=&%FF=");
  // The same holds when the keys come through the splitter.
  EXPECT_EQ(encodeQuery(parseQuery("%FF=&%80=&%7F=&z=&%C3%A9=")), "z=&%7F=&%80=&%C3%A9=&%FF=");
}

TEST(QueryTest, KeepsTensOfThousandsOfParameters) {
  constexpr int kKeys = 40000;
  constexpr int kRepeats = 20000;
  std::string query;
  char buf[32];
  for (int i = 0; i < kKeys; ++i) {
    std::snprintf(buf, sizeof buf, "k%06d=%d&", i, i);
    query += buf;
  }
  for (int i = 0; i < kRepeats; ++i) {
    std::snprintf(buf, sizeof buf, "zz=%d&", i);
    query += buf;
  }
  query.pop_back();

  const Values v = parseQuery(query);
  EXPECT_EQ(v.size(), static_cast<std::size_t>(kKeys + 1));
  ASSERT_EQ(v.at("zz").size(), static_cast<std::size_t>(kRepeats));
  EXPECT_EQ(v.at("zz").back(), std::to_string(kRepeats - 1));
  // The input is already in the encoder's order, so it comes back whole.
  EXPECT_EQ(encodeQuery(v), query);
}

// The query operations combined with the parser and the writer, the way the
// tunnel URL is built: parameters set, everything else kept.
std::string withSessionAndRole(std::string_view relay, const std::string& session) {
  auto u = parse(relay);
  EXPECT_TRUE(u.ok()) << u.error().message();
  Values q = parseQuery(u.value().rawQuery);
  q["session"] = {session};
  q["role"] = {"device"};
  u.value().rawQuery = encodeQuery(q);
  return toString(u.value());
}

TEST(QueryTest, ComposesWithParserAndWriter) {
  const QueryCase cases[] = {
      {"wss://host/tunnel", "wss://host/tunnel?role=device&session=s1"},
      {"wss://host/tunnel?v=2&session=old&session=older&Session=x",
       "wss://host/tunnel?Session=x&role=device&session=s1&v=2"},
      {"wss://host/t?role=desktop", "wss://host/t?role=device&session=s1"},
      {"WSS://Host/Tunnel", "wss://Host/Tunnel?role=device&session=s1"},
      {"wss://host/tunnel?", "wss://host/tunnel?role=device&session=s1"},
      {"wss://host/tunnel#", "wss://host/tunnel?role=device&session=s1"},
      {"wss://host/tunnel#x", "wss://host/tunnel?role=device&session=s1#x"},
      {"wss://u:p@host/t", "wss://u:p@host/t?role=device&session=s1"},
      {"wss://host/a%2Fb", "wss://host/a%2Fb?role=device&session=s1"},
      {"wss://host/a b", "wss://host/a%20b?role=device&session=s1"},
      {"wss://host/t?%21=1&+=2", "wss://host/t?+=2&%21=1&role=device&session=s1"},
      {"localhost:8080", "localhost:8080?role=device&session=s1"},
      {"host/tunnel", "host/tunnel?role=device&session=s1"},
      {"?a=b", "?a=b&role=device&session=s1"},
  };
  for (const auto& c : cases) EXPECT_EQ(withSessionAndRole(c.in, "s1"), c.want) << c.in;
  EXPECT_EQ(withSessionAndRole("wss://h/", "a b/c+\u00e9"),
            "wss://h/?role=device&session=a+b%2Fc%2B%C3%A9");
}

}  // namespace
}  // namespace url
