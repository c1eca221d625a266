// A log file that survives outside interference and bounds its own size.
//
// Before every write the writer looks at the path (not the open descriptor): when the file was
// deleted, moved away or replaced, it opens a new one at the path; when the write would push the
// file past `MaxSize`, it renames the file to "<path>.<yyyymmdd.hhmm UTC>[.<n>]" first and keeps at
// most `MaxBackups` such copies. A line therefore never straddles two files. Names next to the log
// file that do not have exactly that form are never counted or deleted.
//
// Not thread-safe: the line logger (log.h) serialises every call.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pd::logfile {

struct Options {
  int64_t MaxSize = 0;         // bytes; 0 or less: never rotate
  int MaxBackups = 0;          // rotated copies to keep; 0 or less: keep all
  bool CaptureStderr = false;  // point descriptor 2 at the log file (again after each reopening)
  bool CaptureStdout = false;  // the same for descriptor 1
};

// The wall clock whose minute names a rotated copy; tests pass a fixed one.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// One rotated copy: `ts` is "yyyymmdd.hhmm", `index` the sequence number within that minute (0 for
// the first, which has no suffix).
struct backupInfo {
  std::string ts;
  int index = 0;
};
// Newest first: larger `ts`, then larger `index`.
using backupInfoSlice = std::vector<backupInfo>;

class logFileWriter {
 public:
  logFileWriter(std::string fileName, Options opts, Clock clock);
  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Appends `data` after the file check; on a failed check nothing is written and the error says
  // why (the next call tries again).
  Result<size_t> Write(std::string_view data);
  // Closes and forgets the file; "invalid argument" when none is open.
  Status Close();

  // The rotated copies that exist now, newest first.
  backupInfoSlice backups() const;
  std::string backupName(const backupInfo& b) const;

 private:
  friend Result<std::unique_ptr<logFileWriter>> New(const std::string&, const Options&, Clock);

  Status checkFile(size_t n);
  // Closes the open file when the path no longer leads to it, or when `n` more bytes would not fit
  // (then rotates).
  void checkOpenFile(size_t n);
  Status openFile();
  void rotate(std::chrono::system_clock::time_point now);
  // Deletes all but the newest MaxBackups - 1 of `list` (from disk and from the list), making room
  // for the new copy.
  void removeOldBackups(backupInfoSlice& list);
  void closeFile();

  std::string fileName_;
  int file_ = -1;  // the open descriptor, or -1
  struct stat stat_ {};
  Options opts_;
  Clock clock_;
  std::optional<backupInfo> lastBackup_;  // the most recent rotation, once there was one
};

// Opens (creating with mode 0640) or fails: a file that cannot be opened is reported here, at
// start-up. An empty clock means the system clock.
Result<std::unique_ptr<logFileWriter>> New(const std::string& fileName, const Options& opts,
                                           Clock clock = {});

}  // namespace pd::logfile
