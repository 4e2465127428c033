#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/url/ip_literal.h"

namespace url {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

TEST(IPLiteralTest, IPv4) {
  EXPECT_EQ(parseIPv4("0.0.0.0"), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(parseIPv4("255.1.10.127"), (std::array<std::uint8_t, 4>{255, 1, 10, 127}));
  for (std::string_view bad : {"", "1.2.3", "1.2.3.4.", "1.2.3.4.5", "256.0.0.0", "01.1.1.1",
                               "1..1.1", "1.2.3.a", " 1.2.3.4", "1.2.3.4 ", "1234.1.1.1"}) {
    EXPECT_FALSE(parseIPv4(bad)) << bad;
  }
}

TEST(IPLiteralTest, IPv6Forms) {
  struct Case {
    std::string_view in;
    Bytes bytes;
    std::string_view zone;
  };
  const Case cases[] = {
      {"::", {}, ""},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
      {"1::", {0, 1}, ""},
      {"1:2:3:4:5:6:7:8", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, ""},
      {"1:2:3:4:5:6:7::", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}, ""},
      {"::2:3:4:5:6:7:8", {0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, ""},
      {"ABcd:0::eF01", {0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xef, 0x01}, ""},
      {"::ffff:1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, ""},
      {"1:2:3:4:5:6:1.2.3.4", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}, ""},
      {"fe80::1%en0", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "en0"},
      {"::1%a b%c", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "a b%c"},
  };
  for (const auto& c : cases) {
    auto got = parseIPv6(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got.value().bytes, c.bytes) << c.in;
    EXPECT_EQ(got.value().zone, c.zone) << c.in;
  }
}

TEST(IPLiteralTest, IPv6Errors) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"(invalid IPv6 address "": empty address)"},
      {"%en0", R"(invalid IPv6 address "%en0": empty address)"},
      {"::1%", R"(invalid IPv6 address "::1%": empty zone)"},
      {":", R"(invalid IPv6 address ":": leading ':' without a second one)"},
      {":1::", R"(invalid IPv6 address ":1::": leading ':' without a second one)"},
      {":::", R"(invalid IPv6 address ":::": unexpected character ":" at offset 2)"},
      {"1::2::3", R"(invalid IPv6 address "1::2::3": more than one "::")"},
      {"1::2:", R"(invalid IPv6 address "1::2:": trailing ':' without a second one)"},
      {"1:2:3:4:5:6:7:8:9", R"(invalid IPv6 address "1:2:3:4:5:6:7:8:9": too many fields)"},
      {"1:2:3:4:5:6:7", R"(invalid IPv6 address "1:2:3:4:5:6:7": too few fields)"},
      {"1:2:3:4:5:6:7:8::",
       R"(invalid IPv6 address "1:2:3:4:5:6:7:8::": "::" stands for no zero field)"},
      {"12345::", R"(invalid IPv6 address "12345::": field has more than four hex digits)"},
      {"g::", R"(invalid IPv6 address "g::": unexpected character "g" at offset 0)"},
      {"1:2:3:4:5:6:7:1.2.3.4", R"(invalid IPv6 address "1:2:3:4:5:6:7:1.2.3.4": too many fields)"},
      {"::256.1.1.1", R"(invalid IPv6 address "::256.1.1.1": invalid IPv4 part "256.1.1.1")"},
      {"::1.2.3", R"(invalid IPv6 address "::1.2.3": invalid IPv4 part "1.2.3")"},
      {"1.2.3.4::", R"(invalid IPv6 address "1.2.3.4::": invalid IPv4 part "1.2.3.4::")"},
      {"1.2.3.4", R"(invalid IPv6 address "1.2.3.4": too few fields)"},
      {"::1 ", R"(invalid IPv6 address "::1 ": unexpected character " " at offset 3)"},
  };
  for (const auto& c : cases) {
    auto got = parseIPv6(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace url
