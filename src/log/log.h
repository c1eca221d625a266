// The process-wide leveled log. Every component reports through it: a global level filters lines,
// each line gets the level's tag (and, from INFO on, the process id), and one line logger writes it
// to standard error, a size-rotated log file or the local system log.
//
// Formats use fmt's brace syntax: log::Printf("sent {} query samples", n). Texts meant to appear
// quoted use text::Quote, durations text::FormatDuration, errors print as their message.
//
// Families and their thresholds: Debug (6), Print (4), Warn (3), Fatal (1; then the process exits
// with status 1 whatever the level), Panic (2; tagged FATAL, then throws pd::Panic with the
// message whatever the level). Plain forms join operands (a blank only between two operands that
// are both not text); ln forms join with single blanks. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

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
int GetLevel();
inline bool Enabled(int level) { return GetLevel() >= level; }

// Output selection, at start-up before tasks run. On failure nothing changes.
Status UseLogfile(const std::string& path, const logfile::Options* opts);
// Writes to the local system log socket (priority 6, the tag given). `socket_path` empty: the
// platform's default (/dev/log).
Status UseSyslog(const std::string& tag, const std::string& socket_path = "");
// Standard error again (tests).
void UseStderr();

namespace detail {

// A format string that also remembers where the logging call stands (for level SOURCE).
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(s), loc(l) {}
};

// Writes one line: tag, pid rule, date/time/source fields, one write on the sink.
void Write(int level, std::string_view message, const std::source_location& loc);
[[noreturn]] void ExitFatal();
std::string JoinPlain(std::initializer_list<std::pair<std::string, bool>> operands);
std::string JoinLn(std::initializer_list<std::string> operands);

template <class T>
std::pair<std::string, bool> Operand(const T& v) {
  constexpr bool is_text = std::is_convertible_v<const T&, std::string_view>;
  return {fmt::format("{}", v), is_text};
}

}  // namespace detail

#define PD_LOG_FAMILY(Name, level)                                                              \
  template <class... Args>                                                                      \
  void Name##f(detail::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {             \
    if (Enabled(level)) detail::Write(level, fmt::format(f.fmt, std::forward<Args>(args)...), f.loc); \
  }
PD_LOG_FAMILY(Debug, kDebug)
PD_LOG_FAMILY(Print, kInfo)
PD_LOG_FAMILY(Warn, kWarn)
#undef PD_LOG_FAMILY

}  // namespace pd::log
