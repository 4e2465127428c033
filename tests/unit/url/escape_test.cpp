#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/url/escape.h"

namespace url {
namespace {

using namespace std::string_view_literals;

// The characters each set writes unchanged besides ASCII letters and digits.
struct SetCase {
  Encoding e;
  std::string_view unchanged;
};

const SetCase kSets[] = {
    {Encoding::kQueryComponent, "-._~"},         {Encoding::kPath, "-._~$&+,/:;=@"},
    {Encoding::kUserinfo, "-._~$&+,;="},         {Encoding::kHost, "-._~!$&'()*+,;=:[]<>\""},
    {Encoding::kZone, "-._~!$&'()*+,;=:[]<>\""}, {Encoding::kFragment, "-._~$&+,/:;=?!()*@"},
};

bool isAlnum(int c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

TEST(EscapeTest, EveryByteOfEverySet) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const auto& set : kSets) {
    for (int b = 0; b < 256; ++b) {
      const std::string in(1, static_cast<char>(b));
      std::string want;
      if (isAlnum(b) ||
          (b != 0 && set.unchanged.find(static_cast<char>(b)) != std::string_view::npos)) {
        want = in;
      } else if (b == ' ' && set.e == Encoding::kQueryComponent) {
        want = "+";
      } else {
        want = {'%', kHex[b >> 4], kHex[b & 15]};
      }
      EXPECT_EQ(escape(in, set.e), want) << "set " << static_cast<int>(set.e) << " byte " << b;
    }
  }
}

TEST(EscapeTest, UnescapeReversesEscapeForAllBytes) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (Encoding e :
       {Encoding::kQueryComponent, Encoding::kPath, Encoding::kUserinfo, Encoding::kFragment}) {
    auto back = unescape(escape(all, e), e);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), all) << static_cast<int>(e);
  }
}

struct UnescapeCase {
  std::string_view in;
  Encoding e;
  std::string_view want;     // when ok
  std::string_view wantErr;  // the message, when not
};

const UnescapeCase kUnescapeCases[] = {
    {"a%2fb%2F", Encoding::kPath, "a/b/", ""},
    {"+", Encoding::kQueryComponent, " ", ""},
    {"%2B", Encoding::kQueryComponent, "+", ""},
    {"+", Encoding::kPath, "+", ""},
    {"+", Encoding::kUserinfo, "+", ""},
    {"%00", Encoding::kPath, "\0"sv, ""},
    {"%", Encoding::kPath, "", R"(invalid URL escape "%")"},
    {"a%2", Encoding::kPath, "", R"(invalid URL escape "%2")"},
    {"%zz1", Encoding::kFragment, "", R"(invalid URL escape "%zz")"},
    {"%1g", Encoding::kQueryComponent, "", R"(invalid URL escape "%1g")"},
    {"%zz%", Encoding::kUserinfo, "", R"(invalid URL escape "%zz")"},
    {"%\n1", Encoding::kPath, "", R"(invalid URL escape "%\n1")"},
    // Host: only non-ASCII escapes and "%25".
    {"%C3%A9", Encoding::kHost, "\u00e9", ""},
    {"%25", Encoding::kHost, "%", ""},
    {"\u00e9", Encoding::kHost, "\u00e9", ""},
    {"%41", Encoding::kHost, "", R"(invalid URL escape "%41")"},
    {"%7F", Encoding::kHost, "", R"(invalid URL escape "%7F")"},
    {"a b", Encoding::kHost, "", R"(invalid character " " in host name)"},
    {"a/b", Encoding::kHost, "", R"(invalid character "/" in host name)"},
    {"a\x01", Encoding::kHost, "", R"(invalid character "\x01" in host name)"},
    // Zone: escapes only for "%", a blank, or what could be written.
    {"%25en0", Encoding::kZone, "%en0", ""},
    {"%20", Encoding::kZone, " ", ""},
    {"%41%2D%3A", Encoding::kZone, "A-:", ""},
    {"%2F", Encoding::kZone, "", R"(invalid URL escape "%2F")"},
    {"%0A", Encoding::kZone, "", R"(invalid URL escape "%0A")"},
    {"%C3", Encoding::kZone, "", R"(invalid URL escape "%C3")"},
    {"a b", Encoding::kZone, "", R"(invalid character " " in host name)"},
};

TEST(EscapeTest, Unescape) {
  for (const auto& c : kUnescapeCases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.in << " set " << static_cast<int>(c.e));
    auto got = unescape(c.in, c.e);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    } else {
      EXPECT_FALSE(got.ok()) << "got " << got.value();
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace url
