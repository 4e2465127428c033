#include "platform/base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

// string_view members, so inputs built with the sv suffix keep embedded NUL bytes; one taken from
// a plain char pointer would stop at the first NUL and come out empty.
struct QuoteCase {
  const char* what;
  std::string_view in;
  std::string_view want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, Quotes) {
  // Parameterised tests are named by index, so c.what labels the failing case in the message.
  const QuoteCase& c = GetParam();
  EXPECT_EQ(quote(c.in), c.want) << c.what;
}

using namespace std::string_view_literals;

// Each invalid byte is escaped on its own, and decoding resumes at the next byte. A bad lead
// followed by a valid three-byte character gives one \x escape followed by that character as it
// came. A bad lead before a quote gives \xc3 and then \".
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    testing::Values(
        QuoteCase{"empty", "", R"("")"},
        QuoteCase{"plain ASCII with blank", "127.0.0.1:5555 x", R"("127.0.0.1:5555 x")"},
        QuoteCase{"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        QuoteCase{"single-letter escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"other control bytes", "\x00\x01\x1b\x1f"sv, R"("\x00\x01\x1b\x1f")"},
        QuoteCase{"DEL", "\x7f", R"("\x7f")"},
        QuoteCase{"every printable ASCII stays", R"( !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~)",
                  R"(" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~")"},
        // Printable non-ASCII stays as its UTF-8 bytes.
        QuoteCase{"latin letter", "caf\u00e9", "\"caf\u00e9\""},
        QuoteCase{"CJK", "\u4e2d", "\"\u4e2d\""},
        QuoteCase{"astral emoji", "\U0001f600", "\"\U0001f600\""},
        QuoteCase{"combining mark", "e\u0301", "\"e\u0301\""},
        QuoteCase{"replacement character itself", "\ufffd", "\"\ufffd\""},
        // Non-printable characters.
        QuoteCase{"C1 control", "\u0085", R"("\u0085")"},
        QuoteCase{"no-break space is Zs", "\u00a0", R"("\u00a0")"},
        QuoteCase{"soft hyphen is Cf", "\u00ad", R"("\u00ad")"},
        QuoteCase{"line separator", "\u2028", R"("\u2028")"},
        QuoteCase{"zero-width joiner", "\u200d", R"("\u200d")"},
        QuoteCase{"BOM", "\ufeff", R"("\ufeff")"},
        QuoteCase{"private use", "\ue000", R"("\ue000")"},
        QuoteCase{"BMP noncharacter", "\xef\xbf\xbf", R"("\uffff")"},
        QuoteCase{"unassigned astral", "\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},
        QuoteCase{"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        QuoteCase{"astral format char", "\U000e0001", R"("\U000e0001")"},
        // Bytes that are not valid UTF-8, each shown alone.
        QuoteCase{"lone continuation", "a\x80z", R"("a\x80z")"},
        QuoteCase{"byte 0xff", "\xff", R"("\xff")"},
        QuoteCase{"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
        QuoteCase{"overlong 3-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        QuoteCase{"overlong 4-byte", "\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},
        QuoteCase{"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        QuoteCase{"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        QuoteCase{"lead byte 0xf5", "\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
        QuoteCase{"truncated at end", "\xe4\xb8", R"("\xe4\xb8")"},
        QuoteCase{"truncated before ASCII", "\xe4\xb8z", R"("\xe4\xb8z")"},
        QuoteCase{"resynchronises on a valid char", "\xe4\xe4\xb8\xad", "\"\\xe4\u4e2d\""},
        QuoteCase{"quote after bad lead", "\xc3\"", R"("\xc3\"")"}));

// A peer's text shown bare: printable text as it came, everything else
// escaped as in the quoted form.
TEST(EscapeUnprintable, Table) {
  struct Case {
    const char* what;
    std::string_view in;
    std::string_view want;
  };
  // No surrounding quotes, but backslashes are still doubled. A literal backslash-x-1-b in the
  // input therefore comes out as \\x1b, which cannot be mistaken for the \x1b produced by an
  // escaped ESC byte.
  const Case cases[] = {
      {"empty", "", ""},
      {"printable text stays", "Forbidden by policy (caf\u00e9) \"x\" 100%",
       "Forbidden by policy (caf\u00e9) \"x\" 100%"},
      {"terminal escape and bell", "\x1b[2Kforged\a", R"(\x1b[2Kforged\a)"},
      {"line breaks", "a\r\nb\tc", R"(a\r\nb\tc)"},
      {"other controls and DEL", "\x00\x01\x1f\x7f"sv, R"(\x00\x01\x1f\x7f)"},
      {"backslash doubled", R"(C:\x1b)", R"(C:\\x1b)"},
      {"invalid UTF-8", "a\xff\xc0\xafz", R"(a\xff\xc0\xafz)"},
      {"C1 control (CSI)", "\u009b2K", R"(\u009b2K)"},
      {"bidi override", "\u202eabc", R"(\u202eabc)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeUnprintable(c.in), c.want) << c.what;
  }
}

// Spot checks of the generated table against categories that are easy to get
// wrong: block ranges listed by their first and last entries, surrogates and
// the edges of the code space.
TEST(IsPrintable, Table) {
  // Code points paired with the expected result. A range is listed by both its first and last
  // entries, so an off-by-one at either end fails. 0x110000 lies just past the code space and must
  // be false.
  struct {
    char32_t c;
    bool want;
  } cases[] = {
      {U' ', true},      {U'~', true},    {0x1f, false},    {0x7f, false},     {0xa0, false},
      {0xa1, true},      {0xad, false},   {0xae, true},     {0x3400, true},    {0x4dbf, true},
      {0x9fff, true},    {0xac00, true},  {0xd7a3, true},   {0xd800, false},   {0xdfff, false},
      {0xe000, false},   {0xf8ff, false}, {0x20000, true},  {0x2a6df, true},   {0x323af, true},
      {0xe0100, true},   {0xe01ef, true}, {0xf0000, false}, {0x10fffd, false}, {0x10ffff, false},
      {0x110000, false},
  };
  for (const auto& c : cases) {
    // The failing code point is printed in hex.
    EXPECT_EQ(isPrintable(c.c), c.want) << std::hex << static_cast<unsigned>(c.c);
  }
}

}  // namespace
}  // namespace base
