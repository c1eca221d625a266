// Sends the process-wide log to a file for the life of the object, at level DEBUG, and gives back
// the messages written with one tag.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/support.h"

namespace pd::testing {

class LogCapture {
 public:
  LogCapture() : previous_level_(log::GetLevel()) {
    log::SetLevel(log::kDebug);
    Status used = log::UseLogfile(path(), nullptr);
    EXPECT_TRUE(used.ok());
  }
  ~LogCapture() {
    log::UseStderr();
    log::SetLevel(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string path() const { return dir_ / "agent.log"; }

  // The messages of the lines tagged `tag` ("WARN", "DEBUG", "INFO"), without date, tag and pid.
  std::vector<std::string> Messages(const std::string& tag) const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(path()));
    const std::string marker = "[" + tag + "] ";
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at + marker.size());
      if (rest.rfind("pid[", 0) == 0) rest = rest.substr(rest.find("] ") + 2);
      out.push_back(rest);
    }
    return out;
  }

 private:
  int previous_level_;
  TempDir dir_;
};

}  // namespace pd::testing
