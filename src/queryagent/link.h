// The link between two agents of one host over a Unix stream socket under the run directory. One
// side listens (passive), the other dials (active); the metrics agent listens and the query
// sniffer connects. The link owns the socket, replaces a connection when a newer one arrives (or,
// when dialing, once every callback of the old one has returned), runs a list of callbacks on each
// connection and shuts down on request.
//
// The listening socket is never reachable by other users: it is bound and given mode 0700 inside
// a directory only the agent can enter and then renamed to its path.
//
// Thread-safe: one link task, one watcher task and one task per running callback share the link's
// state under one mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/unique_fd.h"
#include "host/os.h"

namespace pd::common {

// What a callback tells the link when it returns.
using CommFuncExitcode = uint8_t;
// Close this connection, stop the other callbacks on it, wait for (or dial) the next one.
inline constexpr CommFuncExitcode CommFuncRestart = 0;
// This callback is finished for good; the link ends when none is left.
inline constexpr CommFuncExitcode CommFuncDone = 1;
// Close this connection, stop the other callbacks and end the link (any code from 2 up).
inline constexpr CommFuncExitcode CommFuncExit = 2;

// One connection of the link, shared by the link and the callbacks running on it. Thread-safe.
class Conn {
 public:
  explicit Conn(UniqueFd fd) : fd_(std::move(fd)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The socket, for reading and writing. It stays open until the last holder lets go, so a reader
  // never meets a descriptor number reused by somebody else.
  int fd() const { return fd_.get(); }
  // Ends the connection both ways: reads and writes waiting on it return at once (a read with end
  // of data). Later calls do nothing.
  void Close();

 private:
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

// A signal that several parties may close; only the first close counts.
struct multicloseChanType {
  explicit multicloseChanType(std::string name) : Name(std::move(name)) {}

  void close() {
    if (exiting.fetch_add(1) == 0) Ch.close();
  }
  bool isClosed() const { return exiting.load() != 0; }

  Signal Ch;
  std::atomic<uint32_t> exiting{0};
  const std::string Name;  // for diagnostics only
};

// Runs on one connection until it is done with it; `stop` closes when the callback must end (its
// connection is dropped or the link stops).
using CommFunc = std::function<CommFuncExitcode(Conn& conn, const Signal& stop)>;

// Starts a task (a thread) running the function.
using Runner = std::function<void(std::function<void()> task)>;

struct LinkOptions {
  // The pause after a failed accept or dial.
  std::chrono::nanoseconds retry_delay = std::chrono::milliseconds(250);
};

// One warning per this many accept or dial failures (about a minute of continuous failure).
inline constexpr int kFailuresPerWarning = 240;

struct LinkQueues {
  // Close to ask the link to stop.
  std::shared_ptr<Signal> exit_request;
  // Closed once the link has stopped and every callback has returned.
  std::shared_ptr<Signal> exit_completed;
};

// Starts the link on `socket_path`. With no callbacks, exit_completed is closed at once and nothing
// starts. Otherwise `runner` starts the link task; without one it runs on a thread of its own under
// robustly::Run with default options. A non-empty `checkin_name` gets the link's status: "Started",
// "OK" or "Error" after each accept or dial, "Exited".
//
// The passive side ends the process (status 1) when the socket path has no usable directory
// ("invalid socket path"), the run directory cannot be created ("error creating run dir:") or the
// socket cannot be listened on. It creates missing directories with mode 0755 and the socket with
// mode 0700, replacing any file at its path; the socket file stays after the link ends.
LinkQueues ConnectAgents(const std::string& socket_path, const std::string& checkin_name,
                         bool active, Runner runner, std::vector<CommFunc> callbacks,
                         LinkOptions opts = {});

}  // namespace pd::common
