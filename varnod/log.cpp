#include "varnod/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace varnod {

std::string formatLogMessage(std::string_view format, const std::string_view* args,
                             std::size_t count) {
  std::string out;
  out.reserve(format.size() + 64);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < count) {
      out += args[next++];
    }
  }
  return out;
}

std::string formatStamp(WallTime t) {
  using namespace std::chrono;
  // Calendar arithmetic on the time point itself: no time zone is consulted,
  // so the stamp is UTC whatever TZ says. floor keeps times before 1970
  // truncating towards the past.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(t - day)};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02d:%02d:%02d ", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  return std::string(buf, n > 0 ? std::size_t(n) : 0);
}

Logger::Logger(int fd, std::string prefix, Clock clock)
    : fd_(fd), prefix_(std::move(prefix)), clock_(std::move(clock)) {}

void Logger::emit(WallTime now, std::string_view message) {
  std::string line;
  line.reserve(prefix_.size() + 20 + message.size() + 1);
  line += prefix_;
  line += formatStamp(now);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  writeAll(line);
}

void Logger::writeAll(std::string_view bytes) {
  // SIGPIPE is left alone on purpose: a log reader that went away ends the
  // process the way it ends any command-line tool, unless the parent chose
  // to ignore the signal. Any other failure loses the rest of the line.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    bytes.remove_prefix(std::size_t(n));
  }
}

Logger& processLogger() {
  static Logger logger(STDERR_FILENO, "varnod ", [] {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  });
  return logger;
}

namespace {
std::atomic<Logger*> overrideLogger{nullptr};
}

ScopedLoggerOverride::ScopedLoggerOverride(Logger& replacement)
    : previous_(overrideLogger.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedLoggerOverride::~ScopedLoggerOverride() {
  overrideLogger.store(previous_, std::memory_order_release);
}

Logger& currentLogger() {
  Logger* l = overrideLogger.load(std::memory_order_acquire);
  return l != nullptr ? *l : processLogger();
}

void exitFatal() { std::_Exit(1); }

}  // namespace varnod
