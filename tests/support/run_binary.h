#pragma once

// Runs a program as a child process with a controlled argument vector and
// environment, and watches its output and its end. For end-to-end tests of
// the built daemon: a run to its exit (runToExit), or a long-running child
// whose standard error is awaited line by line and which is then signalled
// (Process).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace testsupport {

// What the child gets as one of its standard output streams.
enum class StreamMode {
  kCapture,   // a pipe that the parent reads
  kClosed,    // the descriptor is closed in the child
  kDevNull,   // /dev/null
  kNoReader,  // a pipe whose read end is already closed: writes hit EPIPE/SIGPIPE
};

struct ProcessSpec {
  std::string program;            // path of the executable
  std::vector<std::string> argv;  // the whole argument vector, argv[0] included; may be empty
  std::vector<std::string> env;   // the whole environment, "NAME=value" entries, passed as is
  StreamMode stdoutMode = StreamMode::kCapture;
  StreamMode stderrMode = StreamMode::kCapture;
  bool ignoreSigpipe = false;  // start the child with SIGPIPE ignored
};

// How a child ended.
struct ExitInfo {
  bool exited = false;    // ended by exit(); code holds the status
  int code = -1;          // exit status when exited
  int signal = 0;         // terminating signal when not exited
  bool timedOut = false;  // it was still running at the deadline and was killed

  bool exitedWith(int status) const { return exited && code == status; }
  bool killedBy(int sig) const { return !exited && signal == sig; }
  std::string describe() const;  // "exit status 1", "killed by signal 13", ...
};

// A started child. Destroying it kills and reaps a child still running.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child. Fails when the pipes or the fork fail or the program
  // cannot be executed.
  base::Error start(const ProcessSpec& spec);

  pid_t pid() const { return pid_; }

  // Reads output until pred(standard error so far) holds, the child closes
  // its standard error, or the timeout passes. Returns whether pred held.
  bool waitForStderr(const std::function<bool(std::string_view)>& pred,
                     std::chrono::milliseconds timeout);

  // waitForStderr until standard error holds text.
  bool waitForStderrText(std::string_view text, std::chrono::milliseconds timeout);

  // Sends sig to the child, if it has not been reaped yet.
  void kill(int sig);

  // Reads all output and waits for the child to end. If it is still running
  // after the timeout, kills it with SIGKILL and reports timedOut.
  ExitInfo wait(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Waits up to until for output or the child's end and takes what came.
  // Returns false when there is nothing left to wait for.
  bool pump(std::chrono::steady_clock::time_point until);
  // Takes whatever output is ready, without blocking.
  void drain();
  void reap(bool block);
  void closeFds();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  ExitInfo info_;
  std::string out_;
  std::string err_;
};

struct RunResult {
  ExitInfo exit;
  std::string out;
  std::string err;
};

// Starts the program and waits for it to end (killing it after timeout).
// A failure to start is reported as a test failure with exit.code -1.
RunResult runToExit(const ProcessSpec& spec,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Splits text into lines without their line feeds; a final piece without a
// line feed counts as a line.
std::vector<std::string> splitLines(std::string_view text);

}  // namespace testsupport
