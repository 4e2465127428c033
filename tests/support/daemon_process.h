#pragma once

// The built daemon as a child process for end-to-end tests: started with a
// controlled command line and environment, its log lines read as they come
// (each checked for the "varnod YYYY/MM/DD HH:MM:SS " form and taken without
// it), and killed and reaped however the test ends. The kernel also kills it
// when the thread that started it ends, so a test that crashes leaves no
// daemon behind: start it from the test's own thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "tests/support/run_binary.h"

namespace testsupport {

// The sanitizer settings of the test run ("ASAN_OPTIONS=...", ...): the only
// part of the test's environment that reaches a child.
std::vector<std::string> sanitizerEnv();

// The ProcessSpec of program run with args and the sanitizer settings plus
// env as its whole environment, made to die with the thread that starts it
// (through setpriv, when installed). argv[0] is program.
ProcessSpec childSpec(const std::string& program, std::vector<std::string> args,
                      std::vector<std::string> env);

// Whether the build's own programs run under an emulator: in a cross build,
// whose daemon is made for another machine than the one the tests run on.
bool emulated();

// spec, whose program is one of the build's own (the daemon), run as ctest
// runs the test executables: through the build's emulator in a cross build,
// with spec's argument vector, argv[0] included; spec itself otherwise. The
// emulator runs the program in the process that it was started as: the pid,
// the exit status, the signals and an ignored SIGPIPE are the program's. Its
// environment reaches the program with one entry a name, the last one.
ProcessSpec throughEmulator(ProcessSpec spec);

// The message of a log line ("varnod 2024/01/02 03:04:05 message"), or
// nullopt when the line is not in that form.
std::optional<std::string> logMessage(std::string_view line);

class DaemonProcess {
 public:
  DaemonProcess() = default;
  // Kills and reaps a daemon still running.
  ~DaemonProcess() = default;
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts program (the daemon) with args, through the build's emulator if
  // there is one; env is its whole environment beside the sanitizer settings.
  base::Error start(const std::string& program, std::vector<std::string> args,
                    std::vector<std::string> env);

  // The messages of the complete lines read so far (by the waits below), in
  // order. A line that is not a log line is kept whole between angle
  // brackets, so a comparison with the expected messages shows it.
  std::vector<std::string> messages();

  // Waits until the messages hold the count-th one that equals text (or,
  // for the prefix form, starts with it) and returns that message; nullopt
  // when the daemon ended or timeout passed first.
  std::optional<std::string> waitForMessage(std::string_view text, int count,
                                            std::chrono::milliseconds timeout);
  std::optional<std::string> waitForMessageStartingWith(std::string_view prefix, int count,
                                                        std::chrono::milliseconds timeout);

  pid_t pid() const { return process_.pid(); }

  // Everything written to standard error so far.
  const std::string& err() const { return process_.err(); }

  // Kills the daemon with SIGKILL (unless it ended already), reaps it and
  // tells how it ended: a daemon that is still running when the test is
  // done shows killedBy(SIGKILL).
  ExitInfo stop();

 private:
  std::optional<std::string> waitFor(const std::function<bool(std::string_view)>& match, int count,
                                     std::chrono::milliseconds timeout);

  Process process_;
  bool started_ = false;
};

}  // namespace testsupport
