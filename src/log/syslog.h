// A writer to the local system log: one datagram per line on a Unix socket (by default /dev/log),
// framed as local syslog daemons expect: "<priority>Mmm dd hh:mm:ss tag[pid]: message\n".
//
// A send that fails because the socket is gone (the daemon restarted, its socket was replaced)
// reconnects once and sends again; any other failure (a daemon too slow to take the line within
// the send timeout) drops the line at once. A dropped line's error is returned, and the next line
// starts over. Not thread-safe: the line logger (log.h) serialises every call.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pd::syslog {

inline constexpr const char* kDefaultSocket = "/dev/log";
// Severity informational, facility code 0.
inline constexpr int kPriorityInfo = 6;

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Connects to `socket_path` (empty: kDefaultSocket). An empty tag means the program's name. A
  // daemon that takes longer than `send_timeout` to accept a line costs that line, not the caller's
  // progress.
  static Result<std::unique_ptr<Writer>> Dial(
      std::string_view socket_path, int priority, std::string tag,
      std::chrono::milliseconds send_timeout = std::chrono::seconds(1));

  // Sends one line (a newline is added unless it ends with one).
  Status Write(std::string_view message);

 private:
  Writer(std::string path, int priority, std::string tag, std::chrono::milliseconds send_timeout);
  Status connect();
  Status send(const std::string& packet);
  std::string frame(std::string_view message) const;

  std::string path_;
  int priority_;
  std::string tag_;
  std::chrono::milliseconds send_timeout_;
  int fd_ = -1;  // connected datagram socket, or -1
};

}  // namespace pd::syslog
