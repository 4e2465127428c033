/*
 * Parses the leading command-line options into registered string fields and builds the usage text
 * from the same name-sorted registry. stringVar fills options_, and tryParse walks args against
 * it, assigning each value as it is found. parse calls tryParse and, on a help request or an
 * error, writes usage() to standard error and exits.
 */
#include "platform/flags/flag_set.h"

#include <unistd.h>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/base/quote.h"

namespace flags {
namespace {

// Writes all of data to fd, completing partial writes and retrying when a
// signal interrupts. Any other failure loses the rest: standard error has no
// one to report to. A vanished reader raises SIGPIPE with its usual effect.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool isHelpName(std::string_view name) { return name == "h" || name == "help"; }

}  // namespace

std::string hidden(std::string_view) { return "***"; }

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::stringVar(std::string* field, std::string name, std::string usage, ShowDefault show) {
  assert(field != nullptr);
  // These checks, like the duplicate check below, exist only where assert is compiled in. Without
  // them, emplace keeps the first registration and drops any later one of the same name.
  assert(!name.empty() && name[0] != '-' && name.find('=') == std::string::npos);
  [[maybe_unused]] const bool inserted =
      options_.emplace(std::move(name), Option{field, std::move(usage), *field, show}).second;
  assert(inserted && "option registered twice");
}

FlagSet::Outcome FlagSet::tryParse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;

    std::string_view text(arg);
    text.remove_prefix(text[1] == '-' ? 2 : 1);
    // Rejects "---x", "-=v" and "--=v": after one or two dashes are stripped, the name must begin
    // with something else.
    if (text.empty() || text[0] == '-' || text[0] == '=') {
      return {Outcome::kError, "bad flag syntax: " + arg};
    }
    ++i;

    std::string_view name = text;
    std::string_view value;
    bool hasValue = false;
    if (const std::size_t eq = text.find('='); eq != std::string_view::npos) {
      name = text.substr(0, eq);
      value = text.substr(eq + 1);
      hasValue = true;
    }

    const auto option = options_.find(name);
    if (option == options_.end()) {
      // The help names are checked only after a lookup fails, so a registered "h" or "help" is
      // parsed as an ordinary option. "-h=x" still asks for help.
      if (isHelpName(name)) return {Outcome::kHelp, {}};
      return {Outcome::kError, "flag provided but not defined: -" + std::string(name)};
    }
    if (!hasValue) {
      if (i == args.size()) {
        return {Outcome::kError, "flag needs an argument: -" + std::string(name)};
      }
      // The next argument is taken whatever it looks like: "-name -x" sets the value "-x".
      value = args[i++];
    }
    option->second.field->assign(value);
  }
  return {Outcome::kOk, {}};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -";
    out += name;
    out += " string\n    \t";
    out += option.usage;
    // An empty default prints no default clause. Otherwise show runs before quoting, so hidden
    // turns any default into (default "***").
    if (!option.defaultText.empty()) {
      out += " (default ";
      out += base::quote(option.show ? option.show(option.defaultText) : option.defaultText);
      out += ")";
    }
    out += "\n";
  }
  return out;
}

void FlagSet::parse(const std::vector<std::string>& args) {
  const Outcome outcome = tryParse(args);
  switch (outcome.kind) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp:
      writeAll(STDERR_FILENO, usage());
      std::exit(0);
    case Outcome::kError:
      writeAll(STDERR_FILENO, outcome.error + "\n" + usage());
      std::exit(2);
  }
}

}  // namespace flags
