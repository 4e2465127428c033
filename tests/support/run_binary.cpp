/*
 * Starts a program as a child process and collects its output and exit status for tests. start
 * forks, points the child's standard streams at pipes or /dev/null and reports a failed exec
 * through a close-on-exec pipe. pump waits on the output pipes and a pidfd of the child, then
 * calls drain to read the pipes and reap to collect the status. waitForStderr and wait repeat pump
 * until a predicate holds, the child is reaped or a deadline passes. Every descriptor member is -1
 * when not held, so closeFds can run any number of times.
 */
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace testsupport {

namespace {

// Takes the error number as an argument because callers save errno before cleanup, whose close
// calls could overwrite it.
base::Error errnoError(const char* what, int err) {
  return base::newError(std::string(what) + ": " + std::strerror(err));
}

// Resets fd to -1 so that a second call, or a later closeFds, never closes a reused descriptor
// number.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Builds the NULL-terminated array that execve expects; the pointers borrow the strings, which
// must outlive the exec.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child does between fork and exec: only async-signal-safe
// calls. Reports a failure through errPipe and exits with 127.
[[noreturn]] void childExec(const char* program, char* const* argv, char* const* envp, int devNull,
                            int stdoutFd, StreamMode stdoutMode, int stderrFd,
                            StreamMode stderrMode, bool ignoreSigpipe, int errPipe) {
  // The child writes its errno into the exec pipe, so the parent's read in start gets exactly
  // sizeof(int) bytes and knows the exec failed.
  auto fail = [errPipe](int err) {
    (void)!::write(errPipe, &err, sizeof err);
    ::_exit(127);
  };
  if (::dup2(devNull, STDIN_FILENO) < 0) fail(errno);
  struct Target {
    int fd;
    int source;
    StreamMode mode;
  };
  // dup2 clears close-on-exec on the target, so the pipe ends that the parent made with O_CLOEXEC
  // stay open across the exec only as descriptors 1 and 2.
  const Target targets[] = {{STDOUT_FILENO, stdoutFd, stdoutMode},
                            {STDERR_FILENO, stderrFd, stderrMode}};
  for (const Target& t : targets) {
    if (t.mode == StreamMode::kClosed) {
      ::close(t.fd);
    } else if (::dup2(t.mode == StreamMode::kDevNull ? devNull : t.source, t.fd) < 0) {
      fail(errno);
    }
  }
  // Everything else the test process holds stays out of the child.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);

  // The child inherits the signal mask of whichever thread forked; clearing it gives the program a
  // mask that does not depend on the test thread.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction sa {};
  // An ignored SIGPIPE survives exec, and the ScriptedServer constructor ignores it in the test
  // process, so the default is set again unless the spec asks to ignore it.
  sa.sa_handler = ignoreSigpipe ? SIG_IGN : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) fail(errno);

  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

// Not exited with signal 0 are ExitInfo's defaults, so "not ended" means no status was ever
// collected; a killed timeout reads "killed by signal 9 (...), after a timeout".
std::string ExitInfo::describe() const {
  std::string s;
  if (exited) {
    s = "exit status " + std::to_string(code);
  } else if (signal != 0) {
    s = "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  } else {
    s = "not ended";
  }
  if (timedOut) s += ", after a timeout";
  return s;
}

// Killing and blocking in reap keeps a destroyed Process from leaving a running or zombie child.
Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  closeFds();
}

void Process::closeFds() {
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(pidfd_);
}

base::Error Process::start(const ProcessSpec& spec) {
  if (pid_ > 0) return base::newError("process already started");

  // Copies are needed because pointers takes non-const strings, and the arrays are built before
  // fork so the child never allocates.
  std::string program = spec.program;
  std::vector<std::string> argvStrings = spec.argv;
  std::vector<std::string> envStrings = spec.env;
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return errnoError("open /dev/null", errno);

  // Parent end first, child end second; -1 where the mode needs no pipe.
  int outPipe[2] = {-1, -1};
  // Each pipe-making step calls cleanup on failure, which closes every descriptor made so far.
  int errPipe[2] = {-1, -1};
  int execPipe[2] = {-1, -1};
  auto cleanup = [&] {
    closeFd(devNull);
    for (int* p : {outPipe, errPipe, execPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  auto makePipe = [&](StreamMode mode, int(&p)[2]) -> base::Error {
    if (mode != StreamMode::kCapture && mode != StreamMode::kNoReader) return {};
    if (::pipe2(p, O_CLOEXEC) != 0) return errnoError("pipe", errno);
    // A pipe without a reader: closed before the fork, so no process ever
    // holds the read end and the child's first write fails.
    if (mode == StreamMode::kNoReader) closeFd(p[0]);
    return {};
  };
  if (base::Error err = makePipe(spec.stdoutMode, outPipe)) {
    cleanup();
    return err;
  }
  if (base::Error err = makePipe(spec.stderrMode, errPipe)) {
    cleanup();
    return err;
  }
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return errnoError("pipe", e);
  }

  // The parent must close its copy of execPipe[1] before reading, otherwise the read below never
  // sees end-of-file after a successful exec.
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    return errnoError("fork", e);
  }
  if (pid == 0) {
    childExec(program.c_str(), argv.data(), envp.data(), devNull, outPipe[1], spec.stdoutMode,
              errPipe[1], spec.stderrMode, spec.ignoreSigpipe, execPipe[1]);
  }

  pid_ = pid;
  closeFd(devNull);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(execPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // Clearing the locals hands ownership of the read ends to the members; a kNoReader stream leaves
  // its member at -1.
  outPipe[0] = errPipe[0] = -1;

  // The exec pipe closes on a successful exec; otherwise it carries errno.
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(execPipe[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  closeFd(execPipe[0]);
  // A short read, 0 after a successful exec, means no error; a failed child has already exited
  // with 127, so the blocking reap returns at once.
  if (n == sizeof execErr) {
    reap(true);
    closeFds();
    return errnoError(("exec " + spec.program).c_str(), execErr);
  }

  // The pipes become non-blocking so drain can read until EAGAIN and return to poll.
  for (int fd : {outFd_, errFd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // The pidfd becomes readable when the child ends, which lets pump wake on the child's end while
  // output pipes are still open.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) {
    int e = errno;
    ::kill(pid_, SIGKILL);
    reap(true);
    closeFds();
    return errnoError("pidfd_open", e);
  }
  return {};
}

// With block false, waitpid returns 0 for a running child, r differs from pid_ and nothing
// changes; the pidfd is closed once the status is taken.
void Process::reap(bool block) {
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return;
  reaped_ = true;
  closeFd(pidfd_);
  if (WIFEXITED(status)) {
    info_.exited = true;
    info_.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info_.signal = WTERMSIG(status);
  }
}

// Returns false when no descriptor is left to poll or poll fails; callers treat that as nothing
// more to wait for.
bool Process::pump(std::chrono::steady_clock::time_point until) {
  pollfd fds[3];
  int count = 0;
  for (int fd : {outFd_, errFd_}) {
    if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
  }
  if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
  if (count == 0) return false;

  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  int timeoutMs = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
  int ready = ::poll(fds, count, timeoutMs);
  if (ready < 0 && errno != EINTR) return false;

  drain();
  if (pidfd_ >= 0) reap(false);
  if (reaped_) {
    // Whatever the child wrote before it ended is in the pipes now; a pipe
    // still open after that is held by a descendant, which is not awaited.
    drain();
    closeFd(outFd_);
    closeFd(errFd_);
  }
  return true;
}

// Each pipe is read until EAGAIN (kept open) or end-of-file or another error (closed).
void Process::drain() {
  struct Source {
    int* fd;
    std::string* sink;
  };
  for (const Source& s : {Source{&outFd_, &out_}, Source{&errFd_, &err_}}) {
    if (*s.fd < 0) continue;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(*s.fd, buf, sizeof buf);
      if (n > 0) {
        s.sink->append(buf, std::size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closeFd(*s.fd);
      break;
    }
  }
}

bool Process::waitForStderr(const std::function<bool(std::string_view)>& pred,
                            std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(err_)) return true;
    // A closed pipe and a reaped child mean no more standard error can arrive.
    if (errFd_ < 0 && reaped_) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    // pred is checked before the first pump, so text that is already there returns true without
    // waiting.
    if (!pump(until)) return pred(err_);
  }
}

bool Process::waitForStderrText(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForStderr([text](std::string_view err) { return err.find(text) != err.npos; },
                       timeout);
}

void Process::kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

ExitInfo Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return info_;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!reaped_ && std::chrono::steady_clock::now() < until) {
    if (!pump(until)) break;
  }
  if (!reaped_) {
    info_.timedOut = true;
    ::kill(pid_, SIGKILL);
    reap(true);
    // A poll with a zero timeout, after the kill, picks up output written before the child died.
    pump(std::chrono::steady_clock::now());
  }
  closeFds();
  return info_;
}

RunResult runToExit(const ProcessSpec& spec, std::chrono::milliseconds timeout) {
  Process p;
  RunResult r;
  if (base::Error err = p.start(spec)) {
    ADD_FAILURE() << "cannot start " << spec.program << ": " << err.message();
    // r keeps its default ExitInfo, so exited is false and code is -1.
    return r;
  }
  r.exit = p.wait(timeout);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// "a\nb" gives {"a","b"}, "a\n" gives {"a"}, "\n\n" gives {"",""}, and empty text gives no lines.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == text.npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace testsupport
