/*
 * Writes log lines to a file and rotates it by size. New opens the file at once, and each Write
 * first runs checkFile. That reopens the file when the path is gone or names another inode, and
 * closes the file and renames it to a backup when the line would push it past MaxSize. A backup is
 * named by the UTC minute, plus an index when that minute already has a copy. Backups are found by
 * globbing beside the file, sorted newest first, and pruned when MaxBackups is set. openFile can
 * also point standard error and output at the file.
 */
#include "log/logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <utility>

namespace pd::logfile {

namespace {

// The path itself must match literally even when it holds glob characters.
std::string GlobEscape(std::string_view path) {
  std::string out;
  for (char c : path) {
    // Backslash-escaping the glob metacharacters makes a name like log[1] match only itself.
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> names;
  // Any glob failure, including no match, yields an empty list, so rotation proceeds as if there
  // were no backups.
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    names.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  }
  globfree(&g);
  return names;
}

// "yyyymmdd.hhmm" or "yyyymmdd.hhmm.n" after the "<fileName>." prefix; anything else is not ours.
std::optional<backupInfo> ParseBackupSuffix(std::string_view rest) {
  // The anchors guarantee the first 13 characters are the timestamp, so the fixed-length substr
  // below is exact.
  static const RE2 kBackupSuffix(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  if (!RE2::PartialMatch(rest, kBackupSuffix)) return std::nullopt;
  constexpr size_t kTsLen = 13;  // 8 digits, a dot, 4 digits
  backupInfo b{std::string(rest.substr(0, kTsLen)), 0};
  if (rest.size() > kTsLen) {
    std::string_view index = rest.substr(kTsLen + 1);
    auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), b.index);
    // An index too large for its type makes from_chars fail, and the name is then ignored rather
    // than mis-sorted.
    if (ec != std::errc() || end != index.data() + index.size()) return std::nullopt;
  }
  return b;
}

bool NewerFirst(const backupInfo& a, const backupInfo& b) {
  // Timestamps are fixed-width digit strings, so string order is time order; ties go to the higher
  // index, the later copy in that minute.
  if (a.ts != b.ts) return a.ts > b.ts;
  return a.index > b.index;
}

std::string UtcMinute(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return std::string(buf, n);
}

Status Dup2(int from, int to, const std::string& fileName) {
  while (dup2(from, to) < 0) {
    if (errno != EINTR)
      return Error::FromErrno(fmt::format("dup2 {} onto {}", fileName, to), errno);
  }
  return {};
}

}  // namespace

logFileWriter::logFileWriter(std::string fileName, Options opts, Clock clock)
    : fileName_(std::move(fileName)), opts_(opts), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

logFileWriter::~logFileWriter() { closeFile(); }

Result<std::unique_ptr<logFileWriter>> New(const std::string& fileName, const Options& opts,
                                           Clock clock) {
  auto w = std::make_unique<logFileWriter>(fileName, opts, std::move(clock));
  // Checking with n = 0 makes a bad path fail here instead of on the first line.
  if (Status s = w->checkFile(0); !s) return s.error();
  return w;
}

Result<size_t> logFileWriter::Write(std::string_view data) {
  // Passing the line's size lets the check rotate before a line that would exceed MaxSize, so one
  // line is never split across two files.
  if (Status s = checkFile(data.size()); !s) return s.error();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + fileName_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Status logFileWriter::Close() {
  if (file_ < 0) return Error("invalid argument", ErrorKind::kIO, EINVAL);
  int fd = std::exchange(file_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno("close " + fileName_, errno);
  return {};
}

void logFileWriter::closeFile() {
  if (file_ >= 0) ::close(std::exchange(file_, -1));
}

Status logFileWriter::checkFile(size_t n) {
  // checkOpenFile may close the file, after a replacement or a rotation, and the next step then
  // opens a fresh one at the path.
  if (file_ >= 0) checkOpenFile(n);
  if (file_ < 0) return openFile();
  return {};
}

void logFileWriter::checkOpenFile(size_t n) {
  struct stat now {};
  const bool gone = ::stat(fileName_.c_str(), &now) != 0;  // deleted or moved away
  // Device and inode saved at open reveal a file moved away and replaced by a new one at the same
  // path.
  if (gone || now.st_dev != stat_.st_dev || now.st_ino != stat_.st_ino) {
    closeFile();
  } else if (opts_.MaxSize > 0 && now.st_size + static_cast<int64_t>(n) > opts_.MaxSize) {
    closeFile();
    rotate(clock_());
  }
}

Status logFileWriter::openFile() {
  int fd;
  do {
    fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open " + fileName_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::FromErrno("stat " + fileName_, err);
  }
  Status captured;
  // If either dup2 fails, the new descriptor is closed and file_ stays unset, so the next write
  // tries to open again.
  if (opts_.CaptureStderr) captured = Dup2(fd, STDERR_FILENO, fileName_);
  if (captured && opts_.CaptureStdout) captured = Dup2(fd, STDOUT_FILENO, fileName_);
  if (!captured) {
    ::close(fd);
    return captured;
  }
  stat_ = st;
  file_ = fd;
  return {};
}

backupInfoSlice logFileWriter::backups() const {
  backupInfoSlice list;
  const std::string prefix = fileName_ + ".";
  for (const std::string& name : Glob(GlobEscape(fileName_) + ".????????.????*")) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (auto b = ParseBackupSuffix(std::string_view(name).substr(prefix.size()))) {
      list.push_back(std::move(*b));
    }
  }
  std::sort(list.begin(), list.end(), NewerFirst);
  return list;
}

std::string logFileWriter::backupName(const backupInfo& b) const {
  std::string name = fileName_ + "." + b.ts;
  if (b.index >= 1) name += "." + std::to_string(b.index);
  return name;
}

void logFileWriter::removeOldBackups(backupInfoSlice& list) {
  // With MaxBackups 3, the two newest copies stay and the rotated file becomes the third; rotate
  // calls this only when MaxBackups is at least 1, so keep cannot wrap.
  const size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;  // the new copy makes MaxBackups
  if (list.size() <= keep) return;
  for (size_t i = keep; i < list.size(); ++i) ::unlink(backupName(list[i]).c_str());
  list.resize(keep);
}

void logFileWriter::rotate(std::chrono::system_clock::time_point now) {
  std::optional<backupInfoSlice> listed;
  if (opts_.MaxBackups >= 1) {
    listed = backups();
    removeOldBackups(*listed);
  }
  const std::string ts = UtcMinute(now);
  if (!lastBackup_) {
    // The newest backup is looked up once and then tracked in memory, so later rotations need not
    // list backups just for it.
    if (!listed) listed = backups();
    lastBackup_ = listed->empty() ? backupInfo{} : listed->front();
  }
  // A new minute starts at index 0, with no numeric suffix; a second rotation in the same minute
  // adds .1, and a third .2.
  if (ts != lastBackup_->ts) {
    *lastBackup_ = backupInfo{ts, 0};
  } else {
    ++lastBackup_->index;
  }
  // A wall clock stepped back can name a minute that already has copies: never rename over one.
  struct stat st {};
  while (::lstat(backupName(*lastBackup_).c_str(), &st) == 0) ++lastBackup_->index;
  // A failed rename leaves the file in place; the next check simply reopens it.
  (void)::rename(fileName_.c_str(), backupName(*lastBackup_).c_str());
}

}  // namespace pd::logfile
