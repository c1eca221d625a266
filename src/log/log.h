// The process-wide leveled log. Every component reports through it: a global level filters lines,
// each line gets the level's tag (and, from INFO on, the process id), and one line logger writes it
// to standard error, a size-rotated log file or the local system log.
//
// Formats use fmt's brace syntax: log::Printf("sent {} query samples", n). Texts meant to appear
// quoted use text::Quote, durations text::FormatDuration, errors print as their message.
//
// Families and their thresholds: Debug (6), Print (4), Warn (3), Fatal (1; then the process exits
// with status 1 whatever the level), Panic (2; tagged FATAL, then throws pd::Panic with the
// message whatever the level). Each family has three forms:
//   Print(a, b, ...)       operands in their fmt "{}" form, a blank only between two operands
//                          that are both not text: Print("took ", 3, 4) -> "took 3 4"
//   Printf("{} of {}", ...) fmt brace format
//   Println(a, b, ...)     operands joined by single blanks, then a newline
// The level test comes before any formatting (except for Panic, whose message is always built).
// Every form records the caller's file and line, printed at level SOURCE. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <initializer_list>
#include <version>
#ifdef __cpp_lib_source_location
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "log/logfile.h"

namespace pd::log {

enum LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// "DISABLED" ... "SOURCE"; other values print as their number.
std::string String(int level);

// Clamps to 0..7; 7 stores 6 and switches the source-position field on, anything else off.
void SetLevel(int level);
namespace detail {
// Read without a lock by every logging call, so that a disabled level costs one comparison;
// written only by SetLevel.
inline std::atomic<int> current_level{kInfo};
}  // namespace detail
inline int GetLevel() { return detail::current_level.load(std::memory_order_relaxed); }
inline bool Enabled(int level) { return GetLevel() >= level; }

// Output selection, at start-up before tasks run. On failure nothing changes.
// Lines go to the file at `path` (created with mode 0640), checked and rotated before each write;
// `opts` null means all options zero. The date, time and source fields stay as they are.
Status UseLogfile(const std::string& path, const logfile::Options* opts);
// Writes to the local system log socket (priority 6, the tag given), without date and time (the
// daemon stamps lines itself). `socket_path` empty: the platform's default (/dev/log).
Status UseSyslog(const std::string& tag, const std::string& socket_path = "");
// Standard error again, with date and time (tests).
void UseStderr();

// Where a logging call stands, captured by a default argument at the call site. Not
// std::source_location, which clang 14 with this standard library lacks; it converts from one where
// the library has it.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr SourceLocation(const char* file, int line) : file_(file), line_(line) {}
#ifdef __cpp_lib_source_location
  constexpr SourceLocation(const std::source_location& l)  // NOLINT: implicit by design
      : file_(l.file_name()), line_(static_cast<int>(l.line())) {}
#endif
  constexpr const char* file_name() const { return file_; }
  constexpr int line() const { return line_; }

 private:
  const char* file_;
  int line_;
};

namespace detail {

// A format string that also remembers where the logging call stands (for level SOURCE).
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  SourceLocation loc;
  template <class S>
  consteval FormatAt(const S& s,
                     SourceLocation l = SourceLocation::current())  // NOLINT
      : fmt(s), loc(l) {}
};

// One operand in its "{}" form and whether it is text (a blank never touches text in plain forms).
struct Formatted {
  std::string text;
  bool is_text;
};

template <class T>
Formatted Operand(const T& v) {
  return {fmt::format("{}", v), std::is_convertible_v<const T&, std::string_view>};
}

// The first operand of a plain or ln form, taken by reference and formatted only when the line is
// written; it also carries the caller's position (a default argument of the implicit conversion
// is evaluated where the call stands).
class FirstOperand {
 public:
  template <class T>
  FirstOperand(const T& v,  // NOLINT: implicit by design
               SourceLocation loc = SourceLocation::current())
      : value_(&v), format_(&FormatErased<T>), loc_(loc) {}

  Formatted Format() const { return format_(value_); }
  const SourceLocation& loc() const { return loc_; }

 private:
  template <class T>
  static Formatted FormatErased(const void* v) {
    return Operand(*static_cast<const T*>(v));
  }
  const void* value_;  // lives until the end of the logging call's full expression
  Formatted (*format_)(const void*);
  SourceLocation loc_;
};

// Writes one line with the tag of `level`: pid rule, date/time/source fields, one write on the
// sink.
void Write(int level, std::string_view message, const SourceLocation& loc);
// The same with pid[N] at every level: the fatal exits' lines name the process that ended.
void WriteWithPid(int level, std::string_view message, const SourceLocation& loc);
[[noreturn]] void ExitFatal();
[[noreturn]] void ThrowPanic(int threshold, const std::string& message, const SourceLocation& loc);
std::string JoinPlain(std::initializer_list<Formatted> operands);
std::string JoinLn(std::initializer_list<Formatted> operands);

template <class... Rest>
std::string Plain(const FirstOperand& first, const Rest&... rest) {
  return JoinPlain({first.Format(), Operand(rest)...});
}
template <class... Rest>
std::string Ln(const FirstOperand& first, const Rest&... rest) {
  return JoinLn({first.Format(), Operand(rest)...});
}

}  // namespace detail

// Debug, Print and Warn: write when enabled, then return.
#define PD_LOG_FAMILY(Name, level)                                                        \
  template <class... Args>                                                                \
  void Name##f(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {       \
    if (Enabled(level)) {                                                                 \
      detail::Write(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);       \
    }                                                                                     \
  }                                                                                       \
  template <class... Rest>                                                                \
  void Name(detail::FirstOperand first, const Rest&... rest) {                            \
    if (Enabled(level)) detail::Write(level, detail::Plain(first, rest...), first.loc()); \
  }                                                                                       \
  inline void Name(SourceLocation loc = SourceLocation::current()) {                      \
    if (Enabled(level)) detail::Write(level, "", loc);                                    \
  }                                                                                       \
  template <class... Rest>                                                                \
  void Name##ln(detail::FirstOperand first, const Rest&... rest) {                        \
    if (Enabled(level)) detail::Write(level, detail::Ln(first, rest...), first.loc());    \
  }                                                                                       \
  inline void Name##ln(SourceLocation loc = SourceLocation::current()) {                  \
    if (Enabled(level)) detail::Write(level, "\n", loc);                                  \
  }
PD_LOG_FAMILY(Debug, kDebug)
PD_LOG_FAMILY(Print, kInfo)
PD_LOG_FAMILY(Warn, kWarn)
#undef PD_LOG_FAMILY

// Fatal: a FATAL line when the level is at least FATAL, then pd::Exit(1) whatever the level.
template <class... Args>
[[noreturn]] void Fatalf(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (Enabled(kFatal))
    detail::Write(kFatal, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
  detail::ExitFatal();
}
template <class... Rest>
[[noreturn]] void Fatal(detail::FirstOperand first, const Rest&... rest) {
  if (Enabled(kFatal)) detail::Write(kFatal, detail::Plain(first, rest...), first.loc());
  detail::ExitFatal();
}
template <class... Rest>
[[noreturn]] void Fatalln(detail::FirstOperand first, const Rest&... rest) {
  if (Enabled(kFatal)) detail::Write(kFatal, detail::Ln(first, rest...), first.loc());
  detail::ExitFatal();
}

// Panic: the message is built first; a FATAL line when the level is at least ERROR; then
// pd::Panic(message) is thrown whatever the level.
template <class... Args>
[[noreturn]] void Panicf(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::ThrowPanic(kError, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc);
}
template <class... Rest>
[[noreturn]] void Panic(detail::FirstOperand first, const Rest&... rest) {
  detail::ThrowPanic(kError, detail::Plain(first, rest...), first.loc());
}
template <class... Rest>
[[noreturn]] void Panicln(detail::FirstOperand first, const Rest&... rest) {
  detail::ThrowPanic(kError, detail::Ln(first, rest...), first.loc());
}

// The module log as an object, for components that take a logger (the API client needs Warnf).
// Every operation forwards to the function of the same name, keeping the caller's position.
struct Logger {
#define PD_LOGGER_FORWARD(Name)                                                           \
  template <class... Args>                                                                \
  void Name##f(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const { \
    log::Name##f<Args...>(f, std::forward<Args>(args)...);                                \
  }                                                                                       \
  template <class... Rest>                                                                \
  void Name(detail::FirstOperand first, const Rest&... rest) const {                      \
    log::Name(first, rest...);                                                            \
  }                                                                                       \
  template <class... Rest>                                                                \
  void Name##ln(detail::FirstOperand first, const Rest&... rest) const {                  \
    log::Name##ln(first, rest...);                                                        \
  }
  PD_LOGGER_FORWARD(Debug)
  PD_LOGGER_FORWARD(Print)
  PD_LOGGER_FORWARD(Warn)
  PD_LOGGER_FORWARD(Fatal)
  PD_LOGGER_FORWARD(Panic)
#undef PD_LOGGER_FORWARD
};

}  // namespace pd::log
