// Task health: every long-running task reports into one process-wide task table through a State
// handle (started, last cycle OK / Warn / Error / Unfinished, exited), and once a minute, at a
// second that is fixed per agent and host, the agent sends the whole table with its own identity to
// the API as a check-in. The module also sends the agent's start-up and shutdown events.
//
// The API is reached through the small Client interface (the API client implements it). Registry
// is the table with its agent record; the free functions use the process-wide one. Everything here
// is thread-safe. Lock order: a State's own lock first, then the registry's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "net/api_records.h"
#include "net/event.h"

namespace pd::checkin {

using apiclient::AgentStatus;
using apiclient::AgentTaskStatus;

// What this module needs of the API.
class Client {
 public:
  virtual ~Client() = default;
  // The agents service's check-in. An error only when the request did not get an answer.
  virtual Result<apiclient::HttpAnswer> CheckIn(uint64_t host, const std::string& agent,
                                                const AgentStatus& status) = 0;
  // The events service's Create, for the start-up and shutdown events. An error also when the
  // answer is an error status.
  virtual Result<apiclient::HttpAnswer> Create(const apiclient::Event& event) = 0;
};

// A task's check-in handle. Every status change after Exit is a Panic.
class State {
 public:
  virtual ~State() = default;
  // Ok when true, Error with an empty message when false.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& message) = 0;
  // "Exited", resolved from the previous status. While an exception unwinds the task (Exit called
  // from ExitGuard's destructor), "Error" is recorded first.
  virtual void Exit() = 0;
  // The task's current status in the table ("" when absent).
  virtual std::string Get() = 0;
  virtual std::string Name() const = 0;
  virtual void Ok() = 0;
  // `callback` gets the stored status after every change through this handle and when the
  // watchdog marks it "Timeout". It runs under the handle's lock: it must not report through it.
  virtual void Subscribe(std::function<void(const std::string& status)> callback) = 0;
  virtual void Unfinished(const std::string& message) = 0;
  virtual void Warn(const std::string& message) = 0;
};

// Calls Exit on every way out of a task's scope, also while an exception unwinds it.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;
  ~ExitGuard() { state_->Exit(); }

 private:
  std::shared_ptr<State> state_;
};

struct RegistryOptions {
  // Wall time for the table's stamps and the check-in schedule.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // How often a watchdog repeats its "checkin timeout for" warning for one task.
  std::chrono::nanoseconds timeout_warning_interval = std::chrono::seconds(60);
  // The watchdogs' clock: the time since a task's last report is measured on `monotonic`, and a
  // watchdog waits with `sleep`, which returns after `duration` or as soon as `exited` closes.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::nanoseconds duration, const Signal& exited)> sleep =
      [](std::chrono::nanoseconds duration, const Signal& exited) { exited.wait_for(duration); };
};

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  static std::shared_ptr<Registry> New(RegistryOptions opts = {});

  // Fills the agent record: process id, version, start time, and the build hash (the text after
  // the last space of `build_version`, when that space is not its first character).
  void Setup(const std::string& agent_name, const std::string& version,
             const std::string& build_version, std::shared_ptr<Client> client);
  // Stores a status by task name; returns the status actually stored ("Exited" is resolved from
  // the previous one).
  std::string Update(const std::string& task, const std::string& status,
                     const std::string& message);
  // A handle for `task`, whose status starts as "Started". With a positive timeout a watchdog
  // marks the task "Timeout" whenever it reports nothing for that long.
  std::shared_ptr<State> StartWithTimeout(const std::string& task,
                                          std::chrono::nanoseconds timeout);
  std::shared_ptr<State> Start(const std::string& task);

  // One check-in with the whole table. Failures are logged, never retried.
  void Send(uint64_t host);
  // Sends a check-in at the first tick and then once a minute, at a second chosen from
  // `seed_text` and `host`, until `ticks` is closed.
  void SendLoop(const std::string& seed_text, uint64_t host,
                Chan<std::chrono::system_clock::time_point>& ticks);

  // A copy of the table and of the agent record, as the next check-in would send them.
  AgentStatus Snapshot();
  // The task's current status ("" when the table has no entry for it).
  std::string TaskStatus(const std::string& task);

  std::chrono::system_clock::time_point Now() const { return opts_.now(); }
  const RegistryOptions& options() const { return opts_; }

 private:
  explicit Registry(RegistryOptions opts) : opts_(std::move(opts)) {}
  AgentStatus SnapshotLocked();

  const RegistryOptions opts_;
  std::mutex mu_;
  std::map<std::string, AgentTaskStatus> tasks_;  // guarded by mu_
  AgentStatus agent_;                             // guarded by mu_ (Tasks unused)
  std::string agent_name_;                        // guarded by mu_
  std::shared_ptr<Client> client_;                // guarded by mu_
};

// The process-wide registry and its operations.
Registry& Default();
void Setup(const std::string& agent_name, const std::string& version,
           const std::string& build_version, std::shared_ptr<Client> client);
std::string Update(const std::string& task, const std::string& status, const std::string& message);
std::shared_ptr<State> StartWithTimeout(const std::string& task, std::chrono::nanoseconds timeout);
std::shared_ptr<State> Start(const std::string& task);
void Send(uint64_t host);
void SendLoop(const std::string& seed_text, uint64_t host,
              Chan<std::chrono::system_clock::time_point>& ticks);

// The schedule: the agent's seed, and the Unix second of the check-in after `now`: in the minute
// that starts at `now` rounded up to a whole minute, at a second drawn from that minute and the
// seed.
uint32_t ScheduleSeed(const std::string& seed_text, uint64_t host);
int64_t NextCheckin(int64_t now_unix, uint32_t seed);

// When SendLoop sends: at the first tick, then at the first tick at or after the second that
// NextCheckin chose after the last check-in.
class Schedule {
 public:
  Schedule(const std::string& seed_text, uint64_t host) : seed_(ScheduleSeed(seed_text, host)) {}
  bool Due(int64_t tick_unix) const { return next_ == 0 || tick_unix >= next_; }
  // Records a check-in made at `now_unix`; returns the second of the next one.
  int64_t Sent(int64_t now_unix) { return next_ = NextCheckin(now_unix, seed_); }

 private:
  uint32_t seed_;
  int64_t next_ = 0;
};

// The agent's own events through the events service; failures are logged.
void SendStartupEvent(Client& client, uint64_t host, const std::string& agent_name,
                      const std::string& version);
pd::Status SendShutdownEvent(Client& client, uint64_t host, const std::string& message);

}  // namespace pd::checkin
