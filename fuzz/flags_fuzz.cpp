// The option parser: any argument list parses to an outcome without harm;
// the values it stores, given back as "--name=value", parse to the same
// values; the usage text can always be written.
//
// Input: arguments separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/base/quote.h"
#include "platform/flags/flag_set.h"

namespace {

// The defaults differ from empty, so the round trip also checks values the input never set.
struct Fields {
  std::string relayURL = "wss://relay.example/tunnel";
  std::string session;
  std::string token = "secret";
  std::string localAddr = "127.0.0.1:5555";

  bool operator==(const Fields&) const = default;
};

void define(flags::FlagSet& set, Fields& f) {
  set.stringVar(&f.relayURL, "relay-url", "relay URL");
  set.stringVar(&f.session, "session", "session id");
  set.stringVar(&f.token, "token", "bearer token", flags::hidden);
  set.stringVar(&f.localAddr, "local-addr", "adbd address");
}

// Each NUL ends one argument and the loop runs while start <= size, so "a\0b\0" gives "a", "b" and
// a trailing "", and empty input gives one empty argument.
std::vector<std::string> splitArgs(std::string_view input) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = splitArgs(input);

  Fields got;
  flags::FlagSet set("varnod");
  define(set, got);
  flags::FlagSet::Outcome outcome = set.tryParse(args);
  // An error outcome must carry a message, and any other outcome must not.
  if (outcome.kind == flags::FlagSet::Outcome::kError && outcome.error.empty()) {
    fuzz::fail("error outcome without a message", input);
  }
  if (outcome.kind != flags::FlagSet::Outcome::kError && !outcome.error.empty()) {
    fuzz::fail("message without an error outcome", input, outcome.error);
  }
  (void)set.usage();

  // Starts from the defaults again, so back equals got only if every passed value is stored as
  // given.
  Fields back;
  flags::FlagSet again("varnod");
  define(again, back);
  // Mixes the double-dash, single-dash and separate-value forms; the "-h" after "--" must stay an
  // argument, or the outcome is not kOk.
  flags::FlagSet::Outcome o =
      again.tryParse({"--relay-url=" + got.relayURL, "--session=" + got.session,
                      "-token=" + got.token, "-local-addr", got.localAddr, "--", "-h"});
  if (o.kind != flags::FlagSet::Outcome::kOk) {
    fuzz::fail("stored values do not parse back", input, o.error);
  }
  // The detail shows only the session values from both parses.
  if (!(back == got)) {
    fuzz::fail("stored values parse back to others", input,
               "session: " + base::quote(got.session) + " / " + base::quote(back.session));
  }
  return 0;
}
