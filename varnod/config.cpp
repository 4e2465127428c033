/*
 * Builds the daemon's settings from the environment and the command line. Each field is first
 * seeded from its environment variable, then bound to a flag whose parsing overwrites it when the
 * option is given. The argc/argv overload turns the raw argument vector into a program name and an
 * argument list, takes a snapshot of the process environment, and passes both to the general
 * loadConfig.
 */
#include "varnod/config.h"

#include <unistd.h>

#include "varnod/tunnel_url.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace varnod {

namespace {
constexpr std::string_view kDefaultLocalAddr = "127.0.0.1:5555";
}

base::Error config::validate() const {
  if (relayURL.empty()) return base::newError("relay url is required (-relay-url / RELAY_URL)");
  if (session.empty()) return base::newError("session is required (-session / RELAY_SESSION)");
  if (token.empty()) return base::newError("token is required (-token / RELAY_TOKEN)");
  return {};
}

base::Result<std::string> config::tunnelURL() const { return buildTunnelURL(relayURL, session); }

Environment Environment::ofProcess() {
  std::vector<std::string> entries;
  // The loop stops at the terminating null pointer; a null environ gives an empty Environment.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return Environment(std::move(entries));
}

std::string_view Environment::get(std::string_view name) const {
  for (const std::string& entry : entries_) {
    auto eq = entry.find('=');
    // A name ends at the first '=', so the value may itself contain '=': "A=b=c" gives A the value
    // "b=c".
    if (eq == std::string::npos) continue;
    // The first matching entry returns at once, so an earlier duplicate hides later ones.
    if (std::string_view(entry).substr(0, eq) == name) {
      return std::string_view(entry).substr(eq + 1);
    }
  }
  // Absent and set-but-empty both give an empty view, so envOr cannot tell them apart.
  return {};
}

std::string envOr(const Environment& env, std::string_view name, std::string_view fallback) {
  std::string_view v = env.get(name);
  return std::string(v.empty() ? fallback : v);
}

void registerOptions(flags::FlagSet& flags, config& cfg, const Environment& env) {
  // The usage text shows a password in the relay URL as the start line does.
  cfg.relayURL = std::string(env.get("RELAY_URL"));
  flags.stringVar(&cfg.relayURL, "relay-url", "base relay WSS url (wss://host/tunnel)",
                  maskURLPassword);
  cfg.session = std::string(env.get("RELAY_SESSION"));
  flags.stringVar(&cfg.session, "session", "session id");
  // The usage text must not print a token taken from the environment.
  cfg.token = std::string(env.get("RELAY_TOKEN"));
  flags.stringVar(&cfg.token, "token", "session auth token", flags::hidden);
  // Only localAddr has a fallback; the other three stay empty when unset, and validate reports
  // them as missing.
  cfg.localAddr = envOr(env, "RELAY_LOCAL_ADDR", kDefaultLocalAddr);
  flags.stringVar(&cfg.localAddr, "local-addr", "local adbd address");
}

config loadConfig(std::string program, const std::vector<std::string>& args,
                  const Environment& env) {
  config cfg;
  flags::FlagSet flags(std::move(program));
  registerOptions(flags, cfg, env);
  flags.parse(args);
  return cfg;
}

config loadConfig(int argc, char** argv) {
  std::string program = "varnod";
  std::vector<std::string> args;
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
    program = argv[0];
    // Arguments stop at the first null entry, even when argc counts more.
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  }
  return loadConfig(std::move(program), args, Environment::ofProcess());
}

}  // namespace varnod
