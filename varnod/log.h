#pragma once

// The process-wide logger. Every line is "varnod ", a UTC stamp
// "YYYY/MM/DD HH:MM:SS ", the message and a newline (added only when the
// message lacks one). Lines go straight to standard error, one write request
// each under a lock, so lines from different threads never interleave.
//
// A format's placeholders are "%s" (a string, or a duration written as whole
// seconds: "30s") and "%v" (an error's message); "%%" is a literal percent.
// The format is checked against the argument types at compile time.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/base/error.h"

namespace varnod {

namespace logdetail {

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

// The placeholder letter that an argument of type T fills, or 0 when T
// cannot be logged.
template <class T>
consteval char placeholderFor() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, base::Error>) {
    return 'v';
  } else if constexpr (IsDuration<U>::value) {
    return 's';
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return 's';
  } else {
    return 0;
  }
}

// Called only from constant evaluation on a bad format: not being constexpr,
// it turns the mistake into a compile error that names it.
void formatDoesNotMatchArguments();

}  // namespace logdetail

// A format text whose placeholders match Args in number and kind.
template <class... Args>
class LogFormat {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval LogFormat(const S& text)  // NOLINT(google-explicit-constructor)
      : text_(text) {
    constexpr char kinds[] = {logdetail::placeholderFor<Args>()..., 0};
    std::size_t next = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] != '%') continue;
      if (i + 1 >= text_.size()) logdetail::formatDoesNotMatchArguments();
      char c = text_[++i];
      if (c == '%') continue;
      if (next >= sizeof...(Args) || kinds[next] != c) logdetail::formatDoesNotMatchArguments();
      ++next;
    }
    if (next != sizeof...(Args)) logdetail::formatDoesNotMatchArguments();
  }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The text that an argument puts in place of its placeholder.
inline std::string_view logArgText(std::string_view s) { return s; }
inline const std::string& logArgText(const base::Error& err) { return err.message(); }
template <class Rep, class Period>
std::string logArgText(std::chrono::duration<Rep, Period> d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// Fills the format: each placeholder takes the next argument's text.
std::string formatLogMessage(std::string_view format, const std::string_view* args,
                             std::size_t count);

// A wall-clock reading. Microseconds reach far beyond the years that a
// nanosecond system_clock::time_point can hold.
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

// "YYYY/MM/DD HH:MM:SS " for the UTC time of t, seconds truncated; the year is
// zero-filled to at least four digits.
std::string formatStamp(WallTime t);

class Logger {
 public:
  using Clock = std::function<WallTime()>;

  // Writes to fd (not owned) with the given prefix, stamping with clock.
  Logger(int fd, std::string prefix, Clock clock);

  // The same for a clock that reads any system-clock time point, e.g.
  // std::chrono::system_clock::time_point.
  template <class F>
  requires(!std::is_convertible_v<F, Clock> && std::is_invocable_v<F&>)
      Logger(int fd, std::string prefix, F clock)
      : Logger(fd, std::move(prefix), Clock([clock = std::move(clock)]() mutable {
                 return std::chrono::floor<std::chrono::microseconds>(clock());
               })) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... Args>
  void line(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    // The stamp is the moment the line was asked for, before formatting.
    auto now = clock_();
    if constexpr (sizeof...(Args) == 0) {
      emit(now, formatLogMessage(format.text(), nullptr, 0));
    } else {
      // Texts that have to be built (durations) are temporaries that live
      // until emitFormatted returns.
      emitFormatted(now, format.text(), logArgText(args)...);
    }
  }

  // Writes one finished line for a message already formatted.
  void emit(WallTime now, std::string_view message);

 private:
  template <class... Texts>
  void emitFormatted(WallTime now, std::string_view format, const Texts&... texts) {
    const std::string_view views[] = {std::string_view(texts)...};
    emit(now, formatLogMessage(format, views, sizeof...(Texts)));
  }

  void writeAll(std::string_view bytes);

  const int fd_;
  const std::string prefix_;
  const Clock clock_;
  std::mutex mu_;  // held only while one finished line is written
};

// The logger that logLine and logFatal use: standard error, prefix
// "varnod ", stamped from the system clock.
Logger& processLogger();

// Makes logLine and logFatal write to another logger while it lives (tests).
// Create and destroy it while no other thread logs.
class ScopedLoggerOverride {
 public:
  explicit ScopedLoggerOverride(Logger& replacement);
  ~ScopedLoggerOverride();
  ScopedLoggerOverride(const ScopedLoggerOverride&) = delete;
  ScopedLoggerOverride& operator=(const ScopedLoggerOverride&) = delete;

 private:
  Logger* previous_;
};

// The logger in use: the override if one is active, else processLogger().
Logger& currentLogger();

template <class... Args>
void logLine(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  currentLogger().line<Args...>(format, args...);
}

// Ends the process at once with exit status 1; no destructors or exit
// handlers run.
[[noreturn]] void exitFatal();

// Writes the line as logLine does, then ends the process with status 1.
template <class... Args>
[[noreturn]] void logFatal(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  currentLogger().line<Args...>(format, args...);
  exitFatal();
}

}  // namespace varnod
