#include "varnod/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace varnod {
namespace {

using Args = std::vector<std::string>;
using Kind = flags::FlagSet::Outcome::Kind;

const std::vector<std::string> kFullEnv = {"RELAY_URL=wss://env/tunnel", "RELAY_SESSION=env-s",
                                           "RELAY_TOKEN=env-t"};

struct Parsed {
  config cfg;
  flags::FlagSet::Outcome outcome;
  std::string usage;
};

// The options as loadConfig registers them, parsed without ending the process.
Parsed parse(const Args& args, const std::vector<std::string>& env) {
  Parsed p;
  flags::FlagSet set("varnod");
  registerOptions(set, p.cfg, Environment(env));
  p.outcome = set.tryParse(args);
  p.usage = set.usage();
  return p;
}

TEST(Environment, FirstEntryOfANameWinsAndMalformedEntriesAreSkipped) {
  Environment env({"NOEQUALS", "RELAY_TOKEN=first", "RELAY_TOKEN=second", "relay_url=lower",
                   "RELAY_URL=a=b=c", "=nameless", "RELAY_SESSION="});
  EXPECT_EQ(env.get("RELAY_TOKEN"), "first");
  EXPECT_EQ(env.get("RELAY_URL"), "a=b=c");  // split at the first "=" only
  EXPECT_EQ(env.get("relay_url"), "lower");  // names match case and all
  EXPECT_EQ(env.get("NOEQUALS"), "");
  EXPECT_EQ(env.get(""), "nameless");
  EXPECT_EQ(env.get("RELAY_SESSION"), "");
  EXPECT_EQ(env.get("MISSING"), "");
}

TEST(Environment, EnvOrTreatsEmptyAsUnset) {
  Environment env({"SET=v", "EMPTY=", "BLANK= "});
  EXPECT_EQ(envOr(env, "SET", "fb"), "v");
  EXPECT_EQ(envOr(env, "EMPTY", "fb"), "fb");
  EXPECT_EQ(envOr(env, "UNSET", "fb"), "fb");
  EXPECT_EQ(envOr(env, "BLANK", "fb"), " ");
}

TEST(Environment, OfProcessReadsTheLiveEnvironment) {
  ASSERT_EQ(::setenv("VARNOD_CONFIG_TEST_VAR", "x=y", 1), 0);
  Environment env = Environment::ofProcess();
  ::unsetenv("VARNOD_CONFIG_TEST_VAR");
  EXPECT_EQ(env.get("VARNOD_CONFIG_TEST_VAR"), "x=y");
}

TEST(LoadConfig, SettingsFromEnvironmentAndOptions) {
  struct Case {
    const char* name;
    Args args;
    std::vector<std::string> env;
    config want;
  };
  const config fromEnv{"wss://env/tunnel", "env-s", "env-t", "127.0.0.1:5555"};
  auto with = [&](auto edit) {
    config c = fromEnv;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, {"", "", "", "127.0.0.1:5555"}},
      {"environment only", {}, kFullEnv, fromEnv},
      {"empty local address variable", {}, {"RELAY_LOCAL_ADDR="}, {"", "", "", "127.0.0.1:5555"}},
      {"local address variable", {}, {"RELAY_LOCAL_ADDR=10.0.0.1:1"}, {"", "", "", "10.0.0.1:1"}},
      {"duplicate token entry: first counts",
       {},
       {"RELAY_TOKEN=first", "RELAY_TOKEN=second"},
       {"", "", "first", "127.0.0.1:5555"}},
      {"option overrides variable",
       {"-relay-url", "wss://opt/t", "--token=opt-t"},
       kFullEnv,
       {"wss://opt/t", "env-s", "opt-t", "127.0.0.1:5555"}},
      {"-session x", {"-session", "x"}, kFullEnv, with([](config& c) { c.session = "x"; })},
      {"--session x", {"--session", "x"}, kFullEnv, with([](config& c) { c.session = "x"; })},
      {"-session=x", {"-session=x"}, kFullEnv, with([](config& c) { c.session = "x"; })},
      {"--session=x", {"--session=x"}, kFullEnv, with([](config& c) { c.session = "x"; })},
      {"value keeps later equals signs", {"-session=a=b"}, kFullEnv, with([](config& c) {
         c.session = "a=b";
       })},
      {"empty value after equals", {"-session="}, kFullEnv, with([](config& c) {
         c.session = "";
       })},
      {"next argument is the value even with a dash",
       {"-session", "-token"},
       kFullEnv,
       with([](config& c) { c.session = "-token"; })},
      {"next argument is the value even when --", {"-session", "--"}, kFullEnv, with([](config& c) {
         c.session = "--";
       })},
      {"last occurrence wins", {"-session", "x", "-session", "y"}, kFullEnv, with([](config& c) {
         c.session = "y";
       })},
      {"a word ends the options", {"run", "-session", "x"}, kFullEnv, fromEnv},
      {"a lone dash ends the options", {"-", "-session", "x"}, kFullEnv, fromEnv},
      {"an empty argument ends the options", {"", "-session", "x"}, kFullEnv, fromEnv},
      {"-- ends the options", {"-token", "t", "--", "-session", "x"}, kFullEnv, with([](config& c) {
         c.token = "t";
       })},
      {"values are kept byte for byte",
       {"-session", " ", "-local-addr="},
       {"RELAY_URL= wss://x ", "RELAY_TOKEN=\t"},
       {" wss://x ", " ", "\t", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.args, c.env);
    ASSERT_EQ(p.outcome.kind, Kind::kOk) << p.outcome.error;
    EXPECT_EQ(p.cfg.relayURL, c.want.relayURL);
    EXPECT_EQ(p.cfg.session, c.want.session);
    EXPECT_EQ(p.cfg.token, c.want.token);
    EXPECT_EQ(p.cfg.localAddr, c.want.localAddr);
  }
}

TEST(LoadConfig, MalformedCommandLinesAndHelp) {
  struct Case {
    Args args;
    Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {{"-h"}, Kind::kHelp, ""},
      {{"--h"}, Kind::kHelp, ""},
      {{"-help=1"}, Kind::kHelp, ""},
      {{"-h", "-x"}, Kind::kHelp, ""},
      {{"-x", "-h"}, Kind::kError, "flag provided but not defined: -x"},
      {{"-Session", "x"}, Kind::kError, "flag provided but not defined: -Session"},
      {{"--bogus=1"}, Kind::kError, "flag provided but not defined: -bogus"},
      {{"-relay-url", "wss://h/t", "-nope"}, Kind::kError, "flag provided but not defined: -nope"},
      {{"---session", "x"}, Kind::kError, "bad flag syntax: ---session"},
      {{"--=x"}, Kind::kError, "bad flag syntax: --=x"},
      {{"-relay-url"}, Kind::kError, "flag needs an argument: -relay-url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = parse(c.args, {});
    EXPECT_EQ(p.outcome.kind, c.kind);
    EXPECT_EQ(p.outcome.error, c.error);
  }
}

std::string usageWith(const std::string& localDefault, const std::string& relayDefault = "",
                      const std::string& sessionDefault = "",
                      const std::string& tokenDefault = "") {
  auto def = [](const std::string& d) { return d.empty() ? "" : " (default " + d + ")"; };
  return "Usage of varnod:\n"
         "  -local-addr string\n"
         "    \tlocal adbd address" +
         def(localDefault) +
         "\n"
         "  -relay-url string\n"
         "    \tbase relay WSS url (wss://host/tunnel)" +
         def(relayDefault) +
         "\n"
         "  -session string\n"
         "    \tsession id" +
         def(sessionDefault) +
         "\n"
         "  -token string\n"
         "    \tsession auth token" +
         def(tokenDefault) + "\n";
}

TEST(LoadConfig, UsageTextShowsEnvironmentDefaults) {
  EXPECT_EQ(parse({}, {}).usage, usageWith("\"127.0.0.1:5555\""));
  EXPECT_EQ(parse({}, {"RELAY_LOCAL_ADDR="}).usage, usageWith("\"127.0.0.1:5555\""));
  EXPECT_EQ(parse({}, {"RELAY_LOCAL_ADDR=[::1]:5037", "RELAY_URL=wss://h/t?a=1",
                       "RELAY_SESSION=q\"b\\t\tx"})
                .usage,
            usageWith("\"[::1]:5037\"", "\"wss://h/t?a=1\"", "\"q\\\"b\\\\t\\tx\""));
  // A password in the relay URL is masked, as in the start line.
  EXPECT_EQ(parse({}, {"RELAY_URL=ws://user:pw@host/t?a=1"}).usage,
            usageWith("\"127.0.0.1:5555\"", "\"ws://user:***@host/t?a=1\""));
}

TEST(LoadConfig, UsageTextNeverShowsTheToken) {
  // The defaults are those at registration: options given later change the
  // settings, not the usage text.
  Parsed p = parse({"-token", "from-options", "-session", "s2"},
                   {"RELAY_TOKEN=env-secret", "RELAY_SESSION=s1"});
  ASSERT_EQ(p.outcome.kind, Kind::kOk);
  EXPECT_EQ(p.cfg.token, "from-options");
  EXPECT_EQ(p.usage, usageWith("\"127.0.0.1:5555\"", "", "\"s1\"", "\"***\""));
  EXPECT_EQ(p.usage.find("secret"), std::string::npos);
}

TEST(LoadConfig, EmptyArgumentVectorMeansNoOptions) {
  ASSERT_EQ(::setenv("RELAY_SESSION", "from-process", 1), 0);
  config cfg = loadConfig(0, nullptr);
  ::unsetenv("RELAY_SESSION");
  EXPECT_EQ(cfg.session, "from-process");
}

TEST(LoadConfigDeathTest, HelpAndMalformedCommandLinesEndTheProcess) {
  EXPECT_EXIT(loadConfig("prog", {"-help"}, Environment()), testing::ExitedWithCode(0),
              "^Usage of prog:\n");
  EXPECT_EXIT(loadConfig("prog", {"-bogus"}, Environment()), testing::ExitedWithCode(2),
              "^flag provided but not defined: -bogus\nUsage of prog:\n");
}

TEST(Validate, ReportsTheFirstMissingSetting) {
  struct Case {
    config cfg;
    const char* want;  // nullptr: no error
  };
  const Case cases[] = {
      {{"", "", "", ""}, "relay url is required (-relay-url / RELAY_URL)"},
      {{"", "s", "t", "a"}, "relay url is required (-relay-url / RELAY_URL)"},
      {{"u", "", "", "a"}, "session is required (-session / RELAY_SESSION)"},
      {{"u", "", "t", "a"}, "session is required (-session / RELAY_SESSION)"},
      {{"u", "s", "", "a"}, "token is required (-token / RELAY_TOKEN)"},
      {{"u", "s", "t", "a"}, nullptr},
      // Only emptiness counts: blanks pass, and the local address is not checked.
      {{" ", " ", " ", ""}, nullptr},
  };
  for (const Case& c : cases) {
    base::Error err = c.cfg.validate();
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

}  // namespace
}  // namespace varnod
