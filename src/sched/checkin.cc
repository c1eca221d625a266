/*
 * Keeps each task's last status in a Registry table, fed through CheckinState handles, and sends
 * the table to the API on a per-agent schedule. A report takes the handle's lock, stores the
 * status through Registry::Update under the registry's lock, restarts the quiet period and calls
 * the subscriber. With a timeout, a detached watchdog thread sleeps until the task has been quiet
 * that long, then stores "Timeout" once per quiet spell and logs warnings at a limited rate. Send
 * copies the table under the lock and calls the client outside it; the free functions forward to
 * one process-wide registry.
 */
#include "sched/checkin.h"

#include <fmt/chrono.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/panic.h"
#include "base/process.h"
#include "log/log.h"

namespace pd::checkin {
namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr char kStarted[] = "Started";
constexpr char kOK[] = "OK";
constexpr char kWarn[] = "Warn";
constexpr char kError[] = "Error";
constexpr char kUnfinished[] = "Unfinished";
constexpr char kTimeout[] = "Timeout";
constexpr char kExited[] = "Exited";
constexpr char kExitedOK[] = "ExitedOK";
constexpr char kExitedWarn[] = "ExitedWarn";

// What "Exited" becomes after the previous status.
std::string ResolveExited(const std::string& previous) {
  // Examples: no entry yet, Started, OK or ExitedOK give ExitedOK; Warn or ExitedWarn give
  // ExitedWarn; Error, Unfinished, Timeout or Exited stay plain Exited.
  if (previous.empty() || previous == kStarted || previous == kOK || previous == kExitedOK) {
    return kExitedOK;
  }
  if (previous == kWarn || previous == kExitedWarn) return kExitedWarn;
  return kExited;
}

// Unix seconds cut to 32 bits, as the API's records carry them.
uint32_t UnixSeconds(system_clock::time_point t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string EventId() {
  std::vector<uint8_t> bytes = crypto::RandomBytes(16);
  return crypto::HexEncode(bytes.data(), bytes.size());
}

// The agent's own start-up or shutdown event, at the level "info", stamped now.
apiclient::Event AgentEvent(uint64_t host, std::string type, std::string message) {
  apiclient::Event event;
  event.Start = UnixSeconds(system_clock::now());
  event.UUID = EventId();
  event.Host = host;
  event.Type = std::move(type);
  event.Level = "info";
  event.Message = std::move(message);
  return event;
}

uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

class CheckinState final : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  CheckinState(std::shared_ptr<Registry> registry, std::string name)
      : registry_(std::move(registry)), name_(std::move(name)) {}

  void CondOk(bool ok) override { ok ? Ok() : Error(""); }
  void Error(const std::string& message) override { SetState(kError, message); }
  // Both records are made under one hold of mu_, so no report can slip between Error and Exited;
  // uncaught_exceptions is positive while ExitGuard's destructor runs during unwinding.
  void Exit() override {
    std::lock_guard lock(mu_);
    if (std::uncaught_exceptions() > 0) SetStateLocked(kError, "");
    SetStateLocked(kExited, "");
  }
  // Reads the registry's table, so the result also shows a watchdog's Timeout and reports made
  // under the same name elsewhere.
  std::string Get() override { return registry_->TaskStatus(name_); }
  std::string Name() const override { return name_; }
  void Ok() override { SetState(kOK, ""); }
  void Subscribe(std::function<void(const std::string&)> callback) override {
    std::lock_guard lock(mu_);
    callback_ = std::move(callback);
  }
  void Unfinished(const std::string& message) override { SetState(kUnfinished, message); }
  void Warn(const std::string& message) override { SetState(kWarn, message); }

  // Starts the watchdog thread; it ends when the task exits.
  void Watch(std::chrono::nanoseconds timeout) {
    {
      // Set before the thread starts, so the watchdog can dereference last_change_ and reports
      // begin refreshing it.
      std::lock_guard lock(mu_);
      last_change_ = registry_->options().monotonic();
    }
    // The lambda holds a shared_ptr to the handle, so the detached thread keeps it alive until
    // RunWatchdog returns after Exit.
    std::thread([self = shared_from_this(), timeout] {
      NameThisThread("wd:" + self->name_);
      self->RunWatchdog(timeout);
    }).detach();
  }

 private:
  void SetState(const std::string& status, const std::string& message) {
    std::lock_guard lock(mu_);
    SetStateLocked(status, message);
  }
  void SetStateLocked(const std::string& status, const std::string& message) {
    // Any change after Exit, a second Exit included, throws Panic.
    if (exited_) throw Panic("checkin " + status + " for exited " + name_);
    // Called with mu_ held: the handle's lock first, then the registry's.
    std::string stored = registry_->Update(name_, status, message);
    if (last_change_) {
      last_change_ = registry_->options().monotonic();
      // A report ends a time-out even when the watchdog wakes only after another full timeout.
      timed_out_ = false;
    }
    if (status == kExited) {
      exited_ = true;
      // Wakes a watchdog sleeping on the signal so it returns at once.
      exited_signal_.close();
    }
    // Runs with mu_ held and gets the resolved status, such as ExitedWarn rather than Exited.
    if (callback_) callback_(stored);
  }

  void RunWatchdog(std::chrono::nanoseconds timeout);

  const std::shared_ptr<Registry> registry_;
  const std::string name_;
  Signal exited_signal_;  // closed with exited_: wakes the watchdog
  std::mutex mu_;
  std::optional<steady_clock::time_point> last_change_;  // guarded by mu_; set when watched
  std::function<void(const std::string&)> callback_;     // guarded by mu_
  bool exited_ = false;                                  // guarded by mu_
  bool timed_out_ = false;  // guarded by mu_; marked "Timeout" and silent since
};

void CheckinState::RunWatchdog(std::chrono::nanoseconds timeout) {
  std::chrono::nanoseconds wait = timeout;
  std::optional<steady_clock::time_point> last_warning;
  // mu_ is released while sleeping so reports are not blocked, then retaken to read last_change_
  // and timed_out_.
  std::unique_lock lock(mu_);
  while (!exited_) {
    lock.unlock();
    registry_->options().sleep(wait, exited_signal_);
    lock.lock();
    if (exited_) break;
    steady_clock::time_point now = registry_->options().monotonic();
    auto quiet = now - *last_change_;
    // The task has not yet been quiet for a full timeout, so the watchdog sleeps only the
    // remainder. With a 10 s timeout and a report 7 s into a 10 s sleep, quiet is 3 s and the next
    // wait is 7 s.
    if (quiet < timeout) {
      wait = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - quiet);
      timed_out_ = false;
      continue;
    }
    // Stored through Update, not SetStateLocked, so Timeout neither counts as a report nor
    // restarts the quiet period; timed_out_ limits it to once per quiet spell.
    if (!timed_out_) {
      std::string stored = registry_->Update(name_, kTimeout, "");
      if (callback_) callback_(stored);
    }
    // last_warning lives across loop turns, so warnings repeat at most once per
    // timeout_warning_interval, even over separate quiet spells.
    if (!last_warning || now - *last_warning >= registry_->options().timeout_warning_interval) {
      log::Warnf("checkin timeout for {}", name_);
      last_warning = now;
    }
    wait = timeout;
    timed_out_ = true;
  }
}

std::string FormatUnix(int64_t unix_seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(static_cast<time_t>(unix_seconds)));
}

}  // namespace

std::shared_ptr<Registry> Registry::New(RegistryOptions opts) {
  // The constructor is private, so make_shared cannot reach it; a shared_ptr is needed for
  // shared_from_this in StartWithTimeout.
  return std::shared_ptr<Registry>(new Registry(std::move(opts)));
}

void Registry::Setup(const std::string& agent_name, const std::string& version,
                     const std::string& build_version, std::shared_ptr<Client> client) {
  std::lock_guard lock(mu_);
  uint32_t now = UnixSeconds(opts_.now());
  agent_.Pid = static_cast<int>(getpid());
  agent_.Version = version;
  agent_.Started = now;
  agent_.Ts = now;
  size_t space = build_version.rfind(' ');
  // For example, "release abc" gives "abc"; a text with no space, or whose last space is its first
  // character, gives an empty hash.
  agent_.Sha = space != std::string::npos && space > 0 ? build_version.substr(space + 1) : "";
  agent_name_ = agent_name;
  client_ = std::move(client);
}

std::string Registry::Update(const std::string& task, const std::string& status,
                             const std::string& message) {
  std::lock_guard lock(mu_);
  // operator[] creates the entry on a task's first report, with an empty previous status, which
  // Exited resolves to ExitedOK.
  AgentTaskStatus& entry = tasks_[task];
  std::string stored = status == kExited ? ResolveExited(entry.Status) : status;
  entry = {task, stored, message, UnixSeconds(opts_.now())};
  return stored;
}

std::shared_ptr<State> Registry::StartWithTimeout(const std::string& task,
                                                  std::chrono::nanoseconds timeout) {
  log::Debugf("checkin start for {}", task);
  auto state = std::make_shared<CheckinState>(shared_from_this(), task);
  // Recorded before the watchdog starts; a name already in the table is reset to Started.
  Update(task, kStarted, "");
  if (timeout > std::chrono::nanoseconds(0)) state->Watch(timeout);
  return state;
}

std::shared_ptr<State> Registry::Start(const std::string& task) {
  return StartWithTimeout(task, std::chrono::nanoseconds(0));
}

AgentStatus Registry::SnapshotLocked() {
  AgentStatus out = agent_;
  out.Tasks.clear();
  // Rebuilt from the map, so tasks come in name order; agent_.Tasks itself is never filled.
  for (const auto& [name, status] : tasks_) out.Tasks.push_back(status);
  return out;
}

AgentStatus Registry::Snapshot() {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

std::string Registry::TaskStatus(const std::string& task) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(task);
  return it == tasks_.end() ? "" : it->second.Status;
}

void Registry::Send(uint64_t host) {
  AgentStatus record;
  std::string agent_name;
  std::shared_ptr<Client> client;
  {
    // Only the copies are made under mu_, so the network call does not block task reports.
    std::lock_guard lock(mu_);
    agent_.Ts = UnixSeconds(opts_.now());
    record = SnapshotLocked();
    agent_name = agent_name_;
    client = client_;
  }
  if (!client) throw Panic("checkin: Send before Setup");
  Result<apiclient::HttpAnswer> response = client->CheckIn(host, agent_name, record);
  if (!response) {
    log::Warnf("checkin failed: {}", response.error());
  } else if (response->Code != 200) {
    log::Printf("checkin failed with http status {} {}", response->Code, response->Status);
  } else {
    log::Printf("checkin OK");
  }
}

void Registry::SendLoop(const std::string& seed_text, uint64_t host,
                        Chan<system_clock::time_point>& ticks) {
  Schedule schedule(seed_text, host);
  while (std::optional<system_clock::time_point> tick = ticks.recv()) {
    // Due is judged on the tick's time, while the next second is chosen from the clock after the
    // send finishes.
    if (!schedule.Due(UnixSeconds(*tick))) continue;
    Send(host);
    int64_t next = schedule.Sent(UnixSeconds(opts_.now()));
    log::Debugf("\tCheckin done! Go again at {}", FormatUnix(next));
  }
}

uint32_t ScheduleSeed(const std::string& seed_text, uint64_t host) {
  std::array<uint8_t, 16> digest = crypto::Md5(fmt::format("{}:{}", seed_text, host));
  return BigEndian32(digest.data() + 4);
}

int64_t NextCheckin(int64_t now_unix, uint32_t seed) {
  // Rounds up to a whole minute: now 125 gives 180, while 120 stays 120, so the result can equal
  // now when now falls on a minute.
  int64_t minute = (now_unix + 59) / 60 * 60;
  uint32_t mixed = static_cast<uint32_t>(minute) + seed;
  uint8_t bytes[4] = {static_cast<uint8_t>(mixed >> 24), static_cast<uint8_t>(mixed >> 16),
                      static_cast<uint8_t>(mixed >> 8), static_cast<uint8_t>(mixed)};
  std::array<uint8_t, 16> digest =
      crypto::Md5(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // The first four digest bytes of minute plus seed (32-bit, wrapping) are taken modulo 60, so the
  // result lies from minute to minute + 59.
  return minute + BigEndian32(digest.data()) % 60;
}

void SendStartupEvent(Client& client, uint64_t host, const std::string& agent_name,
                      const std::string& version) {
  if (client.Create(AgentEvent(host, "Agent Startup",
                               fmt::format("{} starting version {}", agent_name, version)))) {
    log::Printf("sent agent startup event to API");
  } else {
    log::Printf("could not send agent startup event to API");
  }
}

pd::Status SendShutdownEvent(Client& client, uint64_t host, const std::string& message) {
  log::Printf("sending shutdown event");
  Result<apiclient::HttpAnswer> sent = client.Create(AgentEvent(host, "Agent Shutdown", message));
  if (!sent) {
    log::Printf("could not send shutdown event: {}", sent.error());
    return sent.error();
  }
  return {};
}

// Made on the first call and held through a heap shared_ptr that is never freed, so
// shared_from_this works for its handles.
Registry& Default() {
  // Never destroyed: tasks may report while the process exits.
  static const auto* registry = new std::shared_ptr<Registry>(Registry::New());
  return **registry;
}

void Setup(const std::string& agent_name, const std::string& version,
           const std::string& build_version, std::shared_ptr<Client> client) {
  Default().Setup(agent_name, version, build_version, std::move(client));
}
std::string Update(const std::string& task, const std::string& status, const std::string& message) {
  return Default().Update(task, status, message);
}
std::shared_ptr<State> StartWithTimeout(const std::string& task, std::chrono::nanoseconds timeout) {
  return Default().StartWithTimeout(task, timeout);
}
std::shared_ptr<State> Start(const std::string& task) { return Default().Start(task); }
void Send(uint64_t host) { Default().Send(host); }
void SendLoop(const std::string& seed_text, uint64_t host, Chan<system_clock::time_point>& ticks) {
  Default().SendLoop(seed_text, host, ticks);
}

}  // namespace pd::checkin
