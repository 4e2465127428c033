// Start-up of the built daemon: command line, environment, exit statuses and
// exactly what reaches standard error. Past the start line the daemon runs
// until it is killed; the cases that get there dial only loopback addresses.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "tests/support/adbd_stub.h"
#include "tests/support/daemon_process.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_relay.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DaemonProcess;
using testsupport::ProcessSpec;
using testsupport::RunResult;
using testsupport::StreamMode;

constexpr auto kWait = 10s;

ProcessSpec daemon(std::vector<std::string> args, std::vector<std::string> env = {},
                   const std::string& argv0 = VARNOD_BINARY) {
  ProcessSpec spec;
  spec.program = VARNOD_BINARY;
  spec.argv = {argv0};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // The sanitizer settings of the test run reach the daemon too; nothing else
  // of the test's environment does.
  spec.env = testsupport::sanitizerEnv();
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  return testsupport::throughEmulator(spec);
}

const std::vector<std::string> kSettings = {"RELAY_URL=wss://relay.test/tunnel", "RELAY_SESSION=s1",
                                            "RELAY_TOKEN=T0KEN-SECRET"};

std::string usage(const std::string& program, const std::string& tokenDefault = "") {
  return "Usage of " + program +
         ":\n"
         "  -local-addr string\n"
         "    \tlocal adbd address (default \"127.0.0.1:5555\")\n"
         "  -relay-url string\n"
         "    \tbase relay WSS url (wss://host/tunnel)\n"
         "  -session string\n"
         "    \tsession id\n"
         "  -token string\n"
         "    \tsession auth token" +
         (tokenDefault.empty() ? "" : " (default " + tokenDefault + ")") + "\n";
}

// The message of a standard error made of exactly one log line.
std::string onlyLogMessage(const std::string& err) {
  static const std::regex line("varnod \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ([^\\n]*)\\n");
  std::smatch m;
  if (!std::regex_match(err, m, line)) return "<not one log line: " + err + ">";
  return m[1];
}

TEST(Startup, CommandLineHelpAndErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string errorLine;  // ahead of the usage text; empty for help
  };
  const Case cases[] = {
      {"-h with nothing set", {"-h"}, {}, 0, ""},
      {"--help=1", {"--help=1"}, {}, 0, ""},
      {"--h", {"--h"}, {}, 0, ""},
      {"help before an error", {"-h", "-x"}, {}, 0, ""},
      {"error before help", {"-x", "-h"}, {}, 2, "flag provided but not defined: -x"},
      {"case matters", {"-Session", "x"}, {}, 2, "flag provided but not defined: -Session"},
      {"unknown with value", {"--bogus=1"}, {}, 2, "flag provided but not defined: -bogus"},
      {"unknown after valid options",
       {"-relay-url", "wss://h/t", "-session", "s", "-token", "t", "-nope"},
       {},
       2,
       "flag provided but not defined: -nope"},
      {"three dashes", {"---session", "x"}, {}, 2, "bad flag syntax: ---session"},
      {"no name", {"--=x"}, {}, 2, "bad flag syntax: --=x"},
      {"missing value", {"-relay-url"}, {}, 2, "flag needs an argument: -relay-url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = testsupport::runToExit(daemon(c.args, c.env));
    EXPECT_TRUE(r.exit.exitedWith(c.status)) << r.exit.describe();
    std::string want =
        c.errorLine.empty() ? usage(VARNOD_BINARY) : c.errorLine + "\n" + usage(VARNOD_BINARY);
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Startup, HelpMasksATokenFromTheEnvironment) {
  RunResult r = testsupport::runToExit(daemon({"-help", "-token", "x"}, kSettings));
  EXPECT_TRUE(r.exit.exitedWith(0)) << r.exit.describe();
  EXPECT_EQ(
      r.err,
      "Usage of " + std::string(VARNOD_BINARY) +
          ":\n"
          "  -local-addr string\n"
          "    \tlocal adbd address (default \"127.0.0.1:5555\")\n"
          "  -relay-url string\n"
          "    \tbase relay WSS url (wss://host/tunnel) (default \"wss://relay.test/tunnel\")\n"
          "  -session string\n"
          "    \tsession id (default \"s1\")\n"
          "  -token string\n"
          "    \tsession auth token (default \"***\")\n");
  EXPECT_EQ(r.err.find("T0KEN-SECRET"), std::string::npos);
}

TEST(Startup, HelpMasksARelayURLPassword) {
  RunResult r = testsupport::runToExit(daemon({"-h"}, {"RELAY_URL=ws://user:pw@host/t"}));
  EXPECT_TRUE(r.exit.exitedWith(0)) << r.exit.describe();
  EXPECT_NE(r.err.find("    \tbase relay WSS url (wss://host/tunnel) (default "
                       "\"ws://user:***@host/t\")\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("user:pw"), std::string::npos);
}

TEST(Startup, UsageNamesTheProgramPathAsGiven) {
  RunResult r = testsupport::runToExit(daemon({"-h"}, {}, "some/other name"));
  EXPECT_TRUE(r.exit.exitedWith(0)) << r.exit.describe();
  EXPECT_EQ(r.err, usage("some/other name"));
}

TEST(Startup, FatalStartupLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, "config error: relay url is required (-relay-url / RELAY_URL)"},
      {"token missing",
       {"-relay-url", "wss://h/t", "-session", "s"},
       {},
       "config error: token is required (-token / RELAY_TOKEN)"},
      {"session emptied by option",
       {"-session="},
       kSettings,
       "config error: session is required (-session / RELAY_SESSION)"},
      {"empty variable is unset",
       {},
       {"RELAY_URL=", "RELAY_SESSION=s", "RELAY_TOKEN=t"},
       "config error: relay url is required (-relay-url / RELAY_URL)"},
      {"options after a word are ignored",
       {"run", "-session", "x"},
       {"RELAY_URL=wss://h/t", "RELAY_TOKEN=t"},
       "config error: session is required (-session / RELAY_SESSION)"},
      {"address without scheme",
       {"-relay-url", "127.0.0.1:8080"},
       {"RELAY_SESSION=s", "RELAY_TOKEN=t"},
       "invalid relay url: parse \"127.0.0.1:8080\": first path segment in URL cannot contain "
       "colon"},
      {"port not digits",
       {"--relay-url=wss://host:port/t"},
       {"RELAY_SESSION=s", "RELAY_TOKEN=t"},
       "invalid relay url: parse \"wss://host:port/t\": invalid port \":port\" after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = testsupport::runToExit(daemon(c.args, c.env));
    EXPECT_TRUE(r.exit.exitedWith(1)) << r.exit.describe();
    EXPECT_EQ(onlyLogMessage(r.err), c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Startup, RelayURLWithControlCharacterIsQuoted) {
  RunResult r = testsupport::runToExit(
      daemon({}, {"RELAY_URL=wss://host/t\n", "RELAY_SESSION=s", "RELAY_TOKEN=t"}));
  EXPECT_TRUE(r.exit.exitedWith(1)) << r.exit.describe();
  EXPECT_EQ(onlyLogMessage(r.err).rfind("invalid relay url: parse \"wss://host/t\\n\": ", 0), 0u)
      << r.err;
}

// Settings that get the daemon past start-up, with a relay URL that names a
// loopback address.
std::vector<std::string> runningSettings(const std::string& relayURL) {
  return {"RELAY_URL=" + relayURL, "RELAY_SESSION=s1", "RELAY_TOKEN=T0KEN-SECRET"};
}

TEST(Startup, StartLineShowsRedactedURLAndNeverTheToken) {
  // The first attempt fails at once against a port where nothing listens,
  // or before any connection on a relay URL without a usable scheme; the
  // whole of it is looked at, its error line included.
  const std::string nowhere = testsupport::refusingAddress();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {"from the environment",
       {},
       runningSettings("wss://" + nowhere + "/tunnel"),
       "starting: relay=wss://" + nowhere + "/tunnel session=s1 local=127.0.0.1:5555"},
      {"query dropped, password masked, fragment kept",
       {"-relay-url", "wss://user:pw@" + nowhere + "/t?token=q&v=2#frag",
        "--local-addr=[::1]:5037"},
       runningSettings("wss://" + nowhere + "/tunnel"),
       "starting: relay=wss://user:***@" + nowhere + "/t#frag session=s1 local=[::1]:5037"},
      {"blank session and empty local address",
       {"-session", " ", "-local-addr="},
       runningSettings("wss://" + nowhere + "/tunnel"),
       "starting: relay=wss://" + nowhere + "/tunnel session=  local="},
      {"only a query",
       {"-relay-url", "?a=b"},
       runningSettings("wss://" + nowhere + "/tunnel"),
       "starting: relay= session=s1 local=127.0.0.1:5555"},
      {"scheme not checked",
       {"-relay-url", "localhost:8080"},
       runningSettings("wss://" + nowhere + "/tunnel"),
       "starting: relay=localhost:8080 session=s1 local=127.0.0.1:5555"},
      {"first of duplicate entries",
       {},
       {"RELAY_URL=wss://" + nowhere + "/a", "RELAY_URL=wss://" + nowhere + "/b", "RELAY_SESSION=s",
        "RELAY_TOKEN=T0KEN-SECRET", "RELAY_LOCAL_ADDR=", "NOEQUALS"},
       "starting: relay=wss://" + nowhere + "/a session=s local=127.0.0.1:5555"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // qemu-user hands the program an environment of its own making, with one
    // entry a name (the last one): under emulation, which of two entries
    // counts is not the daemon's choice. Its own rule is unit-tested, on ARM
    // too.
    if (testsupport::emulated() && c.name == std::string_view("first of duplicate entries")) {
      continue;
    }
    DaemonProcess d;
    ASSERT_FALSE(d.start(VARNOD_BINARY, c.args, c.env));
    EXPECT_TRUE(d.waitForMessage("reconnecting in 1s", 1, kWait)) << d.err();
    std::vector<std::string> messages = d.messages();
    ASSERT_EQ(messages.size(), 3u) << d.err();
    EXPECT_EQ(messages[0], c.message);
    EXPECT_TRUE(messages[1].starts_with("tunnel ended: relay dial: ")) << messages[1];
    // Still running: it stops only when killed.
    EXPECT_TRUE(d.stop().killedBy(SIGKILL));
    EXPECT_EQ(d.err().find("T0KEN-SECRET"), std::string::npos);
    EXPECT_EQ(d.err().find("pw"), std::string::npos);
  }
}

TEST(Startup, StampIsUTCWhateverTheTimeZone) {
  // TZ=XYZ-14 is UTC+14: a local stamp would be fourteen hours ahead.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  RunResult r = testsupport::runToExit(daemon({}, {"TZ=XYZ-14"}));
  auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(r.exit.exitedWith(1)) << r.exit.describe();

  std::tm tm{};
  ASSERT_NE(strptime(r.err.c_str(), "varnod %Y/%m/%d %H:%M:%S ", &tm), nullptr) << r.err;
  auto stamped = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST(Startup, ClosedStandardErrorLosesTheLineButNotTheStatus) {
  ProcessSpec spec = daemon({});
  spec.stderrMode = StreamMode::kClosed;
  RunResult r = testsupport::runToExit(spec);
  EXPECT_TRUE(r.exit.exitedWith(1)) << r.exit.describe();
  EXPECT_EQ(r.out, "");
}

// With standard error closed the daemon runs on, and its log lines go
// nowhere: not into the relay connection or the adbd connection, which would
// otherwise be handed descriptor 2.
TEST(Startup, ClosedStandardErrorKeepsTheConnectionsClean) {
  testsupport::TestRelay relay;
  testsupport::AdbdStub adbd;
  ProcessSpec spec = daemon({}, runningSettings("ws://" + relay.address() + "/tunnel"));
  spec.env.push_back("RELAY_LOCAL_ADDR=" + adbd.address());
  spec.stderrMode = StreamMode::kClosed;
  testsupport::Process p;
  ASSERT_FALSE(p.start(spec));

  std::shared_ptr<testsupport::RelayPeer> peer = relay.accept(kWait);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().requestLine, "GET /tunnel?role=device&session=s1 HTTP/1.1");
  ASSERT_TRUE(peer->sendBinary("CNXN"));
  std::shared_ptr<testsupport::AdbdConnection> conn = adbd.accept(kWait);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->waitForBytes(4, kWait));
  ASSERT_TRUE(conn->send("OKAY"));
  EXPECT_EQ(peer->readBinary(4, kWait), "OKAY");
  EXPECT_EQ(conn->received(), "CNXN");
  EXPECT_EQ(peer->violations(), 0);

  p.kill(SIGKILL);
  EXPECT_TRUE(p.wait(kWait).killedBy(SIGKILL));
}

TEST(Startup, StandardErrorWithoutReader) {
  // The start line's write finds no reader: SIGPIPE ends the daemon, as it
  // ends it at any other line. With SIGPIPE ignored the line is lost and the
  // daemon goes on, to its exit status or, past start-up, to the relay.
  testsupport::TestRelay relay;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int statusWhenIgnored;  // -1: runs on
  };
  const Case cases[] = {
      {"config error", {}, {}, 1},
      {"start line", {}, runningSettings("ws://" + relay.address() + "/tunnel"), -1},
      {"help", {"-h"}, {}, 0},
      {"malformed command line", {"-x"}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = daemon(c.args, c.env);
    spec.stderrMode = StreamMode::kNoReader;
    RunResult r = testsupport::runToExit(spec);
    EXPECT_TRUE(r.exit.killedBy(SIGPIPE)) << r.exit.describe();

    spec.ignoreSigpipe = true;
    if (c.statusWhenIgnored >= 0) {
      r = testsupport::runToExit(spec);
      EXPECT_TRUE(r.exit.exitedWith(c.statusWhenIgnored)) << r.exit.describe();
      EXPECT_EQ(r.out, "");
      continue;
    }
    testsupport::Process p;
    ASSERT_FALSE(p.start(spec));
    EXPECT_TRUE(relay.accept(kWait)) << "no relay connection";
    p.kill(SIGKILL);
    EXPECT_TRUE(p.wait(kWait).killedBy(SIGKILL));
  }
  // Only the run with SIGPIPE ignored got as far as the relay.
  EXPECT_EQ(relay.requests().size(), 1u);
}

}  // namespace
