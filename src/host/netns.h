// Network namespaces of the monitored server. When the server runs in a container, the agent finds
// the one process on the host whose listening sockets (seen from its own namespace) and container
// name match the configured bindings, and opens its database connections from inside that
// process's network namespace. A watchdog ends the agent when that process disappears or leaves
// that namespace.
//
// Namespace membership belongs to a thread. A thread enters the joined namespace only for the time
// a NetNamespaceGuard lives (around one dial) and returns to its own afterwards, so no thread is
// ever left in the container's namespace for unrelated work. The namespace is held by the
// descriptor opened at the first join, never looked up again by process id: after the process
// exits (and its id is perhaps reused) dials still go into that namespace, and a dial that cannot
// enter it fails instead of going out from the agent's own namespace.
//
// Everything is read from a /proc tree given by its root (a fixture in tests). Thread-safety: the
// joined process is set once during start-up, before connection tasks start; afterwards all
// operations may run in any task.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/unique_fd.h"
#include "host/bindings.h"
#include "net/xnet.h"

namespace pd::ps {

// Keeps the calling thread in another network namespace until it is called or destroyed; then
// the thread returns to the namespace it was in before. Move-only; must end on the thread that
// entered. An empty guard does nothing.
class [[nodiscard]] NetNamespaceGuard {
 public:
  NetNamespaceGuard() = default;
  NetNamespaceGuard(UniqueFd original, std::thread::id thread)
      : original_(std::move(original)), thread_(thread) {}
  ~NetNamespaceGuard();
  NetNamespaceGuard(NetNamespaceGuard&&) = default;
  NetNamespaceGuard& operator=(NetNamespaceGuard&& other) noexcept;

  // Returns the thread to its own namespace now. A thread that cannot return is an unexpected
  // failure (pd::Panic).
  void operator()();

 private:
  UniqueFd original_;
  std::thread::id thread_;
};

struct ListeningSocket {
  xnet::IPPort local;
};

class NetNamespaces {
 public:
  struct Options {
    std::string proc_root = "/proc";
    // The process whose network namespace is the host's own.
    int reference_pid = 1;
    // How often the watchdog looks for the joined process, and how long it waits before it ends
    // the agent once the process is gone.
    std::chrono::milliseconds watchdog_period = std::chrono::seconds(5);
    std::chrono::milliseconds exit_delay = std::chrono::seconds(10);
  };

  // Builds the set of local host names and decides namespace support (EnableNamespaces).
  explicit NetNamespaces(Options opts);
  // Stops the watchdog (the process-wide instance is never destroyed).
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Support is on when the kernel release is at least 3.0.0 and the reference process's namespace
  // can be read. Does nothing once support is on.
  void EnableNamespaces();
  bool enabled() const { return default_inode_ != 0; }

  // True when the agent can run its connections in the namespace the bindings name (or in the
  // host's own namespace for bindings without one). On true every later dial goes into that
  // namespace (see SetDefaultNetNamespace); the choice is made once and no thread stays in it.
  bool SetupNetNamespace(const std::optional<Bindings>& bindings);
  // Enters the joined namespace on the calling thread for one dial; an empty guard when none was
  // joined. An error ("cannot enter the network namespace of PID N: <why>") when the thread cannot
  // enter it: the dial must not go ahead.
  Result<NetNamespaceGuard> SetDefaultNetNamespace();
  int joined_pid() const { return joined_pid_; }

  // The inode of <proc>/<pid>/ns/net; none when unreadable.
  std::optional<uint64_t> NamespaceInode(int pid) const;
  // "HN=<12 hex digits>" or "LX=<name>" from the process's environment or control groups.
  std::optional<std::string> ContainerName(int pid) const;
  // The process's listening TCP sockets, in descriptor order.
  std::vector<ListeningSocket> ListeningSockets(int pid) const;
  // The container name and listen addresses of a process in a namespace other than the host's.
  std::optional<Bindings> ProcessBindings(int pid) const;

 private:
  // Chooses the namespace of `pid` for every later dial (0: the agent's own), after proving that
  // this thread can enter it and return. False when it cannot; a Panic for a second container.
  bool ChooseNamespace(int pid, bool messages);
  // A network namespace as the kernel tells them apart: device and inode of its file.
  struct NamespaceId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const NamespaceId&) const = default;
  };
  static NamespaceId IdOf(const struct stat& st);
  std::optional<NamespaceId> NamespaceOf(int pid) const;
  // Ends the agent once `pid` is gone or no longer in the namespace `entered`.
  void StartWatchdog(int pid, NamespaceId entered);
  void Watchdog(int pid, NamespaceId entered);
  std::optional<std::string> DockerNameFromEnviron(int pid) const;
  std::optional<std::string> DockerNameFromCgroup(const std::string& cgroup) const;
  std::optional<std::string> LxcNameFromCgroup(const std::string& cgroup) const;
  std::vector<int> ProcessIds() const;

  const Options opts_;
  const std::set<std::string> local_host_names_;
  uint64_t default_inode_ = 0;      // 0: support off; set before tasks start
  std::atomic<int> joined_pid_{0};  // goes from 0 to one process id at most once
  UniqueFd joined_ns_;              // the joined namespace, opened once before joined_pid_ is set
  Signal stop_watchdog_;
  std::thread watchdog_;
};

// The process-wide instance over the real /proc, created on first use.
NetNamespaces& Namespaces();
void EnableNamespaces();
bool SetupNetNamespace(const std::optional<Bindings>& bindings);
Result<NetNamespaceGuard> SetDefaultNetNamespace();

}  // namespace pd::ps
