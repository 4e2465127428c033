/*
 * Tests FlagSet, a command-line parser that binds string options to fields, parses an argument
 * list with tryParse into an Outcome (ok, help or error), and renders usage text. The table-driven
 * suite gives every case a fresh Settings with the same four options registered. It then compares
 * the outcome kind, the error text and all four fields, so each case also shows which fields were
 * already written when parsing stopped. The usage tests check that defaults are captured at
 * registration, quoted with escapes, masked for hidden options, and listed in byte order of name.
 */
#include "platform/flags/flag_set.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace flags {
namespace {

using Kind = FlagSet::Outcome::Kind;

// The daemon's four options, registered as start-up registers them, with
// defaults as if the environment had set them.
struct Settings {
  std::string relayURL = "wss://env/tunnel";
  std::string session = "env-session";
  std::string token = "env-token";
  std::string localAddr = "127.0.0.1:5555";

  // The defaulted equality lets EXPECT_EQ compare all four fields at once; operator<< below prints
  // them when a comparison fails.
  bool operator==(const Settings&) const = default;
};

void registerAll(FlagSet& set, Settings& s) {
  set.stringVar(&s.relayURL, "relay-url", "base relay WSS url (wss://host/tunnel)");
  set.stringVar(&s.session, "session", "session id");
  // Registered as hidden, so usage masks its default instead of printing it.
  set.stringVar(&s.token, "token", "session auth token", hidden);
  set.stringVar(&s.localAddr, "local-addr", "local adbd address");
}

std::ostream& operator<<(std::ostream& os, const Settings& s) {
  return os << "{relayURL=" << s.relayURL << " session=" << s.session << " token=" << s.token
            << " localAddr=" << s.localAddr << "}";
}

// Starts from the default Settings and applies one edit. The test lambdas capture nothing, so they
// convert to this plain function pointer.
Settings with(void (*edit)(Settings&)) {
  Settings s;
  edit(s);
  return s;
}

struct ParseCase {
  std::vector<std::string> args;
  Kind kind;
  std::string error;
  Settings want;  // the fields after parsing, also after an error or help
};

// Names a case by its arguments only, each in brackets, so empty strings stay visible: {"",
// "-session", "x"} prints [][-session][x].
void PrintTo(const ParseCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << '[' << a << ']';
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
  const ParseCase& c = GetParam();
  // A fresh Settings per case, so kUnchanged means that no field at all was written by this parse.
  Settings s;
  FlagSet set("varnod");
  registerAll(set, s);
  const FlagSet::Outcome got = set.tryParse(c.args);
  EXPECT_EQ(got.kind, c.kind);
  EXPECT_EQ(got.error, c.error);
  EXPECT_EQ(s, c.want);
}

// The default-constructed Settings: what a case expects when parsing assigns no field.
const Settings kUnchanged;

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseTest,
    testing::Values(
        ParseCase{{}, Kind::kOk, "", kUnchanged},
        // One or two dashes, value joined by "=" or as the next argument.
        ParseCase{{"-session", "x"}, Kind::kOk, "", with([](Settings& s) { s.session = "x"; })},
        ParseCase{{"--session", "x"}, Kind::kOk, "", with([](Settings& s) { s.session = "x"; })},
        ParseCase{{"-session=x"}, Kind::kOk, "", with([](Settings& s) { s.session = "x"; })},
        ParseCase{{"--session=x"}, Kind::kOk, "", with([](Settings& s) { s.session = "x"; })},
        ParseCase{{"-session=a=b"}, Kind::kOk, "", with([](Settings& s) { s.session = "a=b"; })},
        ParseCase{{"-session="}, Kind::kOk, "", with([](Settings& s) { s.session = ""; })},
        ParseCase{{"-local-addr="}, Kind::kOk, "", with([](Settings& s) { s.localAddr = ""; })},
        ParseCase{{"-session", ""}, Kind::kOk, "", with([](Settings& s) { s.session = ""; })},
        // The next argument is the value whatever it holds.
        ParseCase{
            {"-session", "-token"}, Kind::kOk, "", with([](Settings& s) { s.session = "-token"; })},
        ParseCase{{"-session", "--", "-token", "t"}, Kind::kOk, "", with([](Settings& s) {
                    // The "--" is consumed as the value of -session, so it does not end the
                    // options and -token is still parsed.
                    s.session = "--";
                    s.token = "t";
                  })},
        ParseCase{{"-session", "x", "-session", "y"}, Kind::kOk, "", with([](Settings& s) {
                    // A repeated option overwrites: the last value wins.
                    s.session = "y";
                  })},
        ParseCase{{"-relay-url", "wss://a", "-session", "s", "-token", "t", "-local-addr", "h:1"},
                  Kind::kOk,
                  "",
                  Settings{"wss://a", "s", "t", "h:1"}},
        // What ends the options; the rest is ignored, errors included.
        ParseCase{{"run", "-session", "x"}, Kind::kOk, "", kUnchanged},
        ParseCase{{"--", "-session", "x"}, Kind::kOk, "", kUnchanged},
        ParseCase{{"-", "-session", "x"}, Kind::kOk, "", kUnchanged},
        ParseCase{{"", "-session", "x"}, Kind::kOk, "", kUnchanged},
        ParseCase{{"-session", "x", "run", "-bogus"}, Kind::kOk, "", with([](Settings& s) {
                    // "run" is the first non-option, so "-bogus" after it is never examined and
                    // causes no error.
                    s.session = "x";
                  })},
        ParseCase{{"-session", "x", "--", "-h"}, Kind::kOk, "", with([](Settings& s) {
                    // The -h after "--" is ignored, so the outcome is ok rather than help.
                    s.session = "x";
                  })},
        // Help, with one or two dashes, with or without a value.
        ParseCase{{"-h"}, Kind::kHelp, "", kUnchanged},
        ParseCase{{"--h"}, Kind::kHelp, "", kUnchanged},
        ParseCase{{"-help"}, Kind::kHelp, "", kUnchanged},
        ParseCase{{"--help"}, Kind::kHelp, "", kUnchanged},
        ParseCase{{"-help=1"}, Kind::kHelp, "", kUnchanged},
        ParseCase{{"-h", "-x"}, Kind::kHelp, "", kUnchanged},
        ParseCase{
            {"-session", "x", "-h"}, Kind::kHelp, "", with([](Settings& s) { s.session = "x"; })},
        // Unknown names: one dash in the message, no value, case matters.
        ParseCase{
            {"-Session", "x"}, Kind::kError, "flag provided but not defined: -Session", kUnchanged},
        ParseCase{{"--bogus=1"}, Kind::kError, "flag provided but not defined: -bogus", kUnchanged},
        ParseCase{{"-x", "-h"}, Kind::kError, "flag provided but not defined: -x", kUnchanged},
        ParseCase{{"-HELP"}, Kind::kError, "flag provided but not defined: -HELP", kUnchanged},
        ParseCase{{"-relay-url", "wss://a", "-x"},
                  Kind::kError,
                  "flag provided but not defined: -x",
                  with([](Settings& s) { s.relayURL = "wss://a"; })},
        // Bad syntax: the whole argument as written.
        ParseCase{{"---session", "x"}, Kind::kError, "bad flag syntax: ---session", kUnchanged},
        ParseCase{{"--=x"}, Kind::kError, "bad flag syntax: --=x", kUnchanged},
        ParseCase{{"-=x"}, Kind::kError, "bad flag syntax: -=x", kUnchanged},
        ParseCase{{"-="}, Kind::kError, "bad flag syntax: -=", kUnchanged},
        ParseCase{{"---"}, Kind::kError, "bad flag syntax: ---", kUnchanged},
        // A missing value.
        ParseCase{{"-relay-url"}, Kind::kError, "flag needs an argument: -relay-url", kUnchanged},
        ParseCase{{"-session", "x", "--token"},
                  Kind::kError,
                  "flag needs an argument: -token",
                  with([](Settings& s) { s.session = "x"; })}));

// A registered option named h takes over -h, which then needs a value like any option, while -help
// still asks for help.
TEST(FlagSet, RegisteredNameShadowsHelp) {
  std::string h = "default";
  FlagSet set("p");
  set.stringVar(&h, "h", "an option named h");
  EXPECT_EQ(set.tryParse({"-h", "v"}).kind, Kind::kOk);
  EXPECT_EQ(h, "v");
  EXPECT_EQ(set.tryParse({"-help"}).kind, Kind::kHelp);
}

TEST(FlagSetUsage, WithoutDefaults) {
  // Only local-addr has a non-empty default, and only it gets a "(default ...)" suffix below.
  Settings s{"", "", "", "127.0.0.1:5555"};
  FlagSet set("/data/local/tmp/varnod");
  registerAll(set, s);
  // Options come out sorted by name, not in registration order, each with a type line and a
  // tab-indented description line.
  EXPECT_EQ(set.usage(),
            "Usage of /data/local/tmp/varnod:\n"
            "  -local-addr string\n"
            "    \tlocal adbd address (default \"127.0.0.1:5555\")\n"
            "  -relay-url string\n"
            "    \tbase relay WSS url (wss://host/tunnel)\n"
            "  -session string\n"
            "    \tsession id\n"
            "  -token string\n"
            "    \tsession auth token\n");
}

// The defaults are the fields' values at registration; values parsed later do
// not change them, and the secret token never shows.
TEST(FlagSetUsage, ShowsRegistrationDefaultsAndMasksSecret) {
  Settings s{"wss://relay.example/tunnel", "a\"b\\c\td", "s3cr\"et", "10.0.0.2:5555"};
  FlagSet set("./varnod");
  registerAll(set, s);
  const std::string want =
      "Usage of ./varnod:\n"
      "  -local-addr string\n"
      "    \tlocal adbd address (default \"10.0.0.2:5555\")\n"
      "  -relay-url string\n"
      "    \tbase relay WSS url (wss://host/tunnel) (default \"wss://relay.example/tunnel\")\n"
      "  -session string\n"
      "    \tsession id (default \"a\\\"b\\\\c\\td\")\n"
      "  -token string\n"
      "    \tsession auth token (default \"***\")\n";
  EXPECT_EQ(set.usage(), want);

  // Parsing after usage changes the bound fields, including the token, yet usage still shows the
  // values from registration.
  ASSERT_EQ(set.tryParse({"-token", "other", "-session=", "-local-addr", "x:1"}).kind, Kind::kOk);
  EXPECT_EQ(s.token, "other");
  EXPECT_EQ(set.usage(), want);
  // No part of the registered secret appears anywhere in the text.
  EXPECT_EQ(set.usage().find("s3cr"), std::string::npos);
}

TEST(FlagSetUsage, SortsByBytesAndKeepsProgramVerbatim) {
  std::string a, b, c, d;
  // A program name with a space and a non-UTF-8 byte is printed exactly as given.
  FlagSet set("bin/var nod\xff");
  set.stringVar(&a, "b", "B");
  set.stringVar(&b, "a-b", "A-B");
  set.stringVar(&c, "a", "A");
  set.stringVar(&d, "Z", "z");
  // Byte order puts "Z" (0x5a) before every lowercase name, and "a" before "a-b" because a prefix
  // sorts first.
  EXPECT_EQ(set.usage(),
            "Usage of bin/var nod\xff:\n"
            "  -Z string\n    \tz\n"
            "  -a string\n    \tA\n"
            "  -a-b string\n    \tA-B\n"
            "  -b string\n    \tB\n");
}

}  // namespace
}  // namespace flags
