#include <gtest/gtest.h>

#include <string_view>

#include "platform/url/url.h"
#include "tests/unit/url/print_url.h"

namespace url {
namespace {

std::string resolve(std::string_view base, std::string_view ref) {
  auto b = parse(base);
  auto r = parse(ref);
  EXPECT_TRUE(b.ok()) << b.error().message();
  EXPECT_TRUE(r.ok()) << r.error().message();
  return toString(resolveReference(b.value(), r.value()));
}

struct ResolveCase {
  std::string_view ref;
  std::string_view want;
};

// RFC 3986 section 5.4.
const ResolveCase kRfc3986ExamplesNormal[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
};

TEST(ResolveTest, Rfc3986NormalExamples) {
  for (const auto& c : kRfc3986ExamplesNormal) {
    EXPECT_EQ(resolve("http://a/b/c/d;p?q", c.ref), c.want) << "ref: " << c.ref;
  }
}

const ResolveCase kRfc3986ExamplesAbnormal[] = {
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    {"http:g", "http:g"},
};

TEST(ResolveTest, Rfc3986AbnormalExamples) {
  for (const auto& c : kRfc3986ExamplesAbnormal) {
    EXPECT_EQ(resolve("http://a/b/c/d;p?q", c.ref), c.want) << "ref: " << c.ref;
  }
}

TEST(ResolveTest, RedirectLocations) {
  const std::string_view base = "wss://relay.example:8443/tunnel?role=device&session=s1#f";
  // A path-only Location keeps the authority and drops the old query.
  EXPECT_EQ(resolve(base, "/v2/tunnel?session=s1"),
            "wss://relay.example:8443/v2/tunnel?session=s1");
  EXPECT_EQ(resolve(base, "https://other.example/x/../y"), "https://other.example/y");
  EXPECT_EQ(resolve(base, "//cdn.example"), "wss://cdn.example");
  // An escaped "/" is part of its segment, not a separator.
  EXPECT_EQ(resolve("http://h/a/b%2Fc/d", "../e"), "http://h/a/e");
  EXPECT_EQ(resolve("http://h/a/b%2Fc/", "e"), "http://h/a/b%2Fc/e");
  // User information comes with the authority.
  EXPECT_EQ(resolve("http://u:p@h/a", "b"), "http://u:p@h/b");
  EXPECT_EQ(resolve("http://u:p@h/a", "//g/b"), "http://g/b");
  // An empty base path with an authority merges below "/".
  EXPECT_EQ(resolve("http://h", "g"), "http://h/g");
  EXPECT_EQ(resolve("http://h/a?q", "?"), "http://h/a?");
}

TEST(ResolveTest, KeepsPathsDecoded) {
  auto b = parse("http://h/a/b");
  auto r = parse("c%20d/%2e%2e/e%2Ff");
  ASSERT_TRUE(b.ok() && r.ok());
  const URL t = resolveReference(b.value(), r.value());
  EXPECT_EQ(t.path, "/a/c d/../e/f");
  EXPECT_EQ(t.rawPath, "/a/c%20d/%2e%2e/e%2Ff");
  EXPECT_EQ(t.escapedPath(), "/a/c%20d/%2e%2e/e%2Ff");
}

TEST(ResolveTest, OpaqueBase) {
  EXPECT_EQ(resolve("mailto:a@b?x", ""), "mailto:a@b?x");
  EXPECT_EQ(resolve("mailto:a@b", "?y"), "mailto:a@b?y");
  EXPECT_EQ(resolve("mailto:a@b", "c"), "mailto:c");
  EXPECT_EQ(resolve("mailto:a@b", "/c/../d"), "mailto:/d");
}

}  // namespace
}  // namespace url
