#include "log/log.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#include "base/panic.h"
#include "base/process.h"
#include "log/syslog.h"

namespace pd::log {

namespace {

// Where finished lines go. The result of a write is dropped on purpose: a log that cannot be
// written (a vanished directory, a full disk, a stopped daemon) must never stop the agent, and the
// next line tries again.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

class StderrSink : public Sink {
 public:
  void Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
};

class FileSink : public Sink {
 public:
  explicit FileSink(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  void Write(std::string_view line) override { (void)w_->Write(line); }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
};

class SyslogSink : public Sink {
 public:
  explicit SyslogSink(std::unique_ptr<syslog::Writer> w) : w_(std::move(w)) {}
  void Write(std::string_view line) override { (void)w_->Write(line); }

 private:
  std::unique_ptr<syslog::Writer> w_;
};

// The line logger: stamps lines and writes each with one call on its sink.
struct LineLogger {
  std::mutex mu;  // serialises lines and guards the fields below; also the process's exit lock
  std::unique_ptr<Sink> sink = std::make_unique<StderrSink>();
  bool date = true;
  bool time = true;
  bool source = false;
};

// Never destroyed: tasks may log while static destructors would run.
LineLogger& Lines() {
  static LineLogger* lines = [] {
    auto* l = new LineLogger;
    SetExitLock(&l->mu);
    return l;
  }();
  return *lines;
}

std::mutex g_level_mu;  // serialises SetLevel

// A new output keeps the current field switches unless `date_and_time` says otherwise.
void ReplaceSink(std::unique_ptr<Sink> sink, std::optional<bool> date_and_time) {
  LineLogger& l = Lines();
  std::lock_guard lock(l.mu);
  l.sink = std::move(sink);
  if (date_and_time) l.date = l.time = *date_and_time;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Date, time and source fields as switched on, then the text and a newline unless it has one.
std::string Compose(const LineLogger& l, std::string_view text, const SourceLocation& loc) {
  std::string line;
  if (l.date || l.time) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    if (l.date) line.append(buf, std::strftime(buf, sizeof buf, "%Y/%m/%d ", &tm));
    if (l.time) line.append(buf, std::strftime(buf, sizeof buf, "%H:%M:%S ", &tm));
  }
  if (l.source)
    fmt::format_to(std::back_inserter(line), "{}:{}: ", BaseName(loc.file_name()), loc.line());
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

std::string String(int level) {
  static constexpr const char* kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                           "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level >= kDisabled && level <= kSource) return kNames[level];
  return std::to_string(level);
}

void SetLevel(int level) {
  level = std::clamp(level, static_cast<int>(kDisabled), static_cast<int>(kSource));
  std::lock_guard level_lock(g_level_mu);
  detail::current_level.store(level == kSource ? kDebug : level, std::memory_order_relaxed);
  LineLogger& l = Lines();
  std::lock_guard line_lock(l.mu);
  l.source = level == kSource;
}

Status UseLogfile(const std::string& path, const logfile::Options* opts) {
  auto w = logfile::New(path, opts ? *opts : logfile::Options{});
  if (!w) return w.error();
  ReplaceSink(std::make_unique<FileSink>(std::move(*w)), std::nullopt);
  return {};
}

Status UseSyslog(const std::string& tag, const std::string& socket_path) {
  auto w = syslog::Writer::Dial(socket_path, syslog::kPriorityInfo, tag);
  if (!w) return w.error();
  ReplaceSink(std::make_unique<SyslogSink>(std::move(*w)), false);
  return {};
}

void UseStderr() { ReplaceSink(std::make_unique<StderrSink>(), true); }

namespace detail {

namespace {

void WriteText(const std::string& text, const SourceLocation& loc) {
  LineLogger& l = Lines();
  std::lock_guard lock(l.mu);
  l.sink->Write(Compose(l, text, loc));
}

}  // namespace

void Write(int level, std::string_view message, const SourceLocation& loc) {
  if (GetLevel() >= kInfo) return WriteWithPid(level, message, loc);
  WriteText(fmt::format("[{}] {}", String(level), message), loc);
}

void WriteWithPid(int level, std::string_view message, const SourceLocation& loc) {
  WriteText(fmt::format("[{}] pid[{}] {}", String(level), getpid(), message), loc);
}

void ExitFatal() { pd::Exit(1); }

void ThrowPanic(int threshold, const std::string& message, const SourceLocation& loc) {
  if (Enabled(threshold)) Write(kFatal, message, loc);
  throw pd::Panic(message);
}

std::string JoinPlain(std::initializer_list<Formatted> operands) {
  std::string out;
  const Formatted* prev = nullptr;
  for (const Formatted& op : operands) {
    if (prev && !prev->is_text && !op.is_text) out += ' ';
    out += op.text;
    prev = &op;
  }
  return out;
}

std::string JoinLn(std::initializer_list<Formatted> operands) {
  std::string out;
  for (const Formatted& op : operands) {
    if (&op != operands.begin()) out += ' ';
    out += op.text;
  }
  out += '\n';
  return out;
}

}  // namespace detail

}  // namespace pd::log
