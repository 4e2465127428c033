#pragma once

// The daemon's four settings. Each comes from its environment variable and
// may be overridden by a command-line option; there is no configuration
// file. They are read once at start-up and only read afterwards.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/flags/flag_set.h"

namespace varnod {

struct config {
  std::string relayURL;   // base URL of the relay's WebSocket endpoint
  std::string session;    // session id, sent in the tunnel URL and logged
  std::string token;      // bearer token for the relay; never logged
  std::string localAddr;  // host:port of the local adbd

  // The first missing setting among relay URL, session and token, or no error.
  base::Error validate() const;

  // The URL that every tunnel session dials: the relay URL with session and
  // role=device in its query. Fails when the relay URL does not parse.
  base::Result<std::string> tunnelURL() const;
};

// A process environment as a list of "NAME=value" entries. Entries without
// "=" are ignored; when a name occurs more than once, its first entry counts.
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}

  // The environment this process received at start.
  static Environment ofProcess();

  // The value of name, "" when absent. Names match exactly, case included.
  std::string_view get(std::string_view name) const;

 private:
  std::vector<std::string> entries_;
};

// The variable's value when it is set and not empty, else fallback.
std::string envOr(const Environment& env, std::string_view name, std::string_view fallback);

// Registers the four options on flags, each storing into its field of cfg
// and each defaulting to its environment variable. Both must outlive flags'
// parsing.
void registerOptions(flags::FlagSet& flags, config& cfg, const Environment& env);

// The settings from env and the command-line arguments args (program path
// excluded). A help request ends the process with status 0, a malformed
// command line with status 2, both after writing to standard error.
config loadConfig(std::string program, const std::vector<std::string>& args,
                  const Environment& env);

// loadConfig for the process's own command line and environment. An empty
// argument vector is taken as the program "varnod" with no arguments.
config loadConfig(int argc, char** argv);

}  // namespace varnod
