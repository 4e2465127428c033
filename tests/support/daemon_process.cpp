/*
 * Launches the daemon for end-to-end tests and reads its standard error as log messages. A spec is
 * built in layers. plainSpec sets argv, the sanitizer variables and a discarded standard output.
 * throughEmulator puts the emulator in front when one is configured, and diesWithStarter puts
 * setpriv in front of that so the child is killed when its parent goes. DaemonProcess starts one
 * child, and its queries split standard error into complete lines, stripping the fixed-width stamp
 * to get each message.
 */
#include "tests/support/daemon_process.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>

namespace testsupport {

namespace {

// Empty when neither path is executable; diesWithStarter then leaves the spec unchanged.
std::string findSetpriv() {
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// The complete lines of text (a last piece without a line feed is left out:
// it is still being written).
std::vector<std::string_view> completeLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = text.find('\n', start);
    // For "a\nb\nc" this gives "a" and "b"; "c" is left out until its line feed arrives.
    if (nl == std::string_view::npos) return lines;
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::vector<std::string> sanitizerEnv() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // Unset variables are skipped, so the list is empty when none of them is set.
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

namespace {

ProcessSpec plainSpec(const std::string& program, std::vector<std::string> args,
                      std::vector<std::string> env) {
  ProcessSpec spec;
  spec.program = program;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = sanitizerEnv();
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  spec.stdoutMode = StreamMode::kDevNull;
  return spec;
}

ProcessSpec diesWithStarter(ProcessSpec spec) {
  // setpriv sets the parent-death signal and executes the program in its
  // place: the child's pid stays the one that the test waits for.
  if (std::string setpriv = findSetpriv(); !setpriv.empty()) {
    // For argv {"varnod", "-h"} this gives setpriv --pdeathsig KILL -- varnod -h, and setpriv then
    // runs the original program path with the rest.
    spec.argv.insert(spec.argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    spec.program = setpriv;
  }
  return spec;
}

}  // namespace

ProcessSpec childSpec(const std::string& program, std::vector<std::string> args,
                      std::vector<std::string> env) {
  return diesWithStarter(plainSpec(program, std::move(args), std::move(env)));
}

// VARNOD_EMULATOR expands inside a brace list, so the vector is empty exactly when no emulator is
// configured.
bool emulated() { return !std::vector<std::string>{VARNOD_EMULATOR}.empty(); }

ProcessSpec throughEmulator(ProcessSpec spec) {
  std::vector<std::string> argv = {VARNOD_EMULATOR};
  if (argv.empty()) return spec;
  // The emulator is qemu-user, which the cross toolchain names: -0 hands the
  // program spec's argv[0], not the path it was started by.
  if (!spec.argv.empty()) argv.insert(argv.end(), {"-0", spec.argv.front()});
  argv.push_back(spec.program);
  if (!spec.argv.empty()) argv.insert(argv.end(), spec.argv.begin() + 1, spec.argv.end());
  // With emulator argv {"qemu-arm"}, argv {"varnod", "-h"} and program /p/varnod, the result is
  // qemu-arm -0 varnod /p/varnod -h, and the program becomes qemu-arm.
  spec.program = argv.front();
  spec.argv = std::move(argv);
  return spec;
}

std::optional<std::string> logMessage(std::string_view line) {
  // "varnod " "YYYY/MM/DD" " " "HH:MM:SS" " "
  static constexpr std::string_view kShape = "varnod ####/##/## ##:##:## ";
  // kShape is 27 characters. A '#' matches any one digit and every other character must match
  // exactly; the message is whatever follows the stamp.
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (kShape[i] == '#' ? !std::isdigit(c) : line[i] != kShape[i]) return std::nullopt;
  }
  return std::string(line.substr(kShape.size()));
}

base::Error DaemonProcess::start(const std::string& program, std::vector<std::string> args,
                                 std::vector<std::string> env) {
  // A second start is refused before process_ is touched, so each DaemonProcess runs one child at
  // most.
  if (started_) return base::newError("daemon already started");
  started_ = true;
  // The emulator is added first, so setpriv sits outside it and hands its own pid on to the
  // emulator.
  return process_.start(
      diesWithStarter(throughEmulator(plainSpec(program, std::move(args), std::move(env)))));
}

std::vector<std::string> DaemonProcess::messages() {
  std::vector<std::string> out;
  for (std::string_view line : completeLines(process_.err())) {
    std::optional<std::string> m = logMessage(line);
    // Lines without the stamp are kept, wrapped in angle brackets, so checks by index still see
    // them in their place.
    out.push_back(m ? *m : "<" + std::string(line) + ">");
  }
  return out;
}

std::optional<std::string> DaemonProcess::waitFor(
    const std::function<bool(std::string_view)>& match, int count,
    std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  process_.waitForStderr(
      [&](std::string_view err) {
        // Counting starts afresh on each call, and the count-th line whose message matches is the
        // one returned.
        int seen = 0;
        for (std::string_view line : completeLines(err)) {
          std::optional<std::string> m = logMessage(line);
          if (m && match(*m) && ++seen == count) {
            found = std::move(m);
            return true;
          }
        }
        return false;
      },
      timeout);
  // nullopt when the wait ended with no match.
  return found;
}

std::optional<std::string> DaemonProcess::waitForMessage(std::string_view text, int count,
                                                         std::chrono::milliseconds timeout) {
  return waitFor([text](std::string_view m) { return m == text; }, count, timeout);
}

std::optional<std::string> DaemonProcess::waitForMessageStartingWith(
    std::string_view prefix, int count, std::chrono::milliseconds timeout) {
  return waitFor([prefix](std::string_view m) { return m.starts_with(prefix); }, count, timeout);
}

ExitInfo DaemonProcess::stop() {
  // A process that was never started gets an empty ExitInfo, and no signal is sent.
  if (!started_) return {};
  process_.kill(SIGKILL);
  // SIGKILL cannot be caught, so the wait of up to 10 s reaps the child and yields its status.
  return process_.wait(std::chrono::seconds(10));
}

}  // namespace testsupport
