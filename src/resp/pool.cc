/*
 * Lends Redis connections from a shared PoolState that keeps the idle deque, the count of open
 * connections and an optional slot counter, all under one mutex. Pool::Get calls PoolState::get,
 * which takes a slot when waiting is enabled, prunes timed-out idle connections, tries idle ones
 * newest first and dials only when none is usable. The result is wrapped in an activeConn, or in
 * an errorConn that carries the failure. An activeConn records state-changing commands, and its
 * Close undoes what it can before put keeps or closes the connection and frees the slot. Each
 * activeConn holds the PoolState by shared pointer, so giving a connection back still works after
 * the Pool is destroyed.
 */
#include "resp/pool.h"

#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/crypto.h"

namespace pd::redis {

namespace {

using Clock = Pool::Clock;

const Error& errPoolExhausted() {
  static const Error e("kvwire: connection pool exhausted");
  return e;
}
const Error& errPoolClosed() {
  static const Error e("kvwire: get on closed pool", ErrorKind::kClosed);
  return e;
}
const Error& errConnClosed() {
  static const Error e("kvwire: connection closed", ErrorKind::kClosed);
  return e;
}

// Connection-state bits.
constexpr int kWatchState = 1;
constexpr int kMultiState = 2;
constexpr int kSubscribeState = 4;
constexpr int kMonitorState = 8;

// Set bits are OR-ed into a connection's state and Clear bits are removed from it.
struct CommandInfo {
  int Set = 0;
  int Clear = 0;
};

// Only cmd is folded to upper case, so `upper` must already be upper case; "exec" matches "EXEC".
bool EqualsUpper(std::string_view upper, std::string_view cmd) {
  if (upper.size() != cmd.size()) return false;
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    char c = cmd[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The commands that change a connection's state, by name in any case.
CommandInfo LookupCommandInfo(std::string_view cmd) {
  struct Entry {
    std::string_view name;
    CommandInfo info;
  };
  // No entry clears the subscribe or monitor bits. Subscriptions are ended only by
  // endSubscriptions, and a MONITOR connection always keeps a state bit, which makes it closed
  // when given back.
  static constexpr std::array<Entry, 8> kTable{{
      {"WATCH", {kWatchState, 0}},
      {"UNWATCH", {0, kWatchState}},
      {"MULTI", {kMultiState, 0}},
      {"EXEC", {0, kWatchState | kMultiState}},
      {"DISCARD", {0, kWatchState | kMultiState}},
      {"PSUBSCRIBE", {kSubscribeState, 0}},
      {"SUBSCRIBE", {kSubscribeState, 0}},
      {"MONITOR", {kMonitorState, 0}},
  }};
  for (const Entry& e : kTable) {
    if (EqualsUpper(e.name, cmd)) return e.info;
  }
  return {};
}

// Marks the end of a subscription's message stream when a subscribed connection is given back;
// random so that no message can be mistaken for it.
const std::string& Sentinel() {
  static const std::string sentinel = [] {
    std::string s(64, '\0');
    // RAND_bytes returns 1 on success. If it fails, the SHA-1 of a fixed text plus the current
    // nanoseconds is used instead. The value is computed once per process.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(s.size())) == 1) {
      return s;
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const auto digest =
        crypto::Sha1("Oops, rand failed. Use time instead." + std::to_string(nanos));
    return std::string(digest.begin(), digest.end());
  }();
  return sentinel;
}

}  // namespace

struct poolConn {
  std::unique_ptr<Conn> c;
  Clock::time_point t;        // when it was last given back
  Clock::time_point created;  // when it was dialled
};

// Shared through shared_ptr by the Pool and every activeConn, so it outlives whichever of them
// goes last.
struct PoolState {
  explicit PoolState(Pool::Settings s) : cfg(std::move(s)) {}

  Result<poolConn> get();
  void put(poolConn pc, bool forceClose);
  void close();

  const Pool::Settings cfg;
  mutable std::mutex mu;
  // Guarded by mu:
  bool closed = false;
  // Counts idle, lent and dialling connections. It goes up before a dial and down whenever a
  // connection is closed or a dial fails.
  int active = 0;
  bool chInitialized = false;  // free slots are counted (Wait with MaxActive)
  int chTokens = 0;            // free slots
  bool chClosed = false;
  std::condition_variable chCv;  // a slot was freed or the slots closed
  std::deque<poolConn> idle;     // most recently given back at the front

 private:
  void takeSlot(std::unique_lock<std::mutex>& lock);
  void closeStale(std::unique_lock<std::mutex>& lock);
  bool usable(poolConn& pc);
  void releaseSlot() {
    if (!chInitialized || closed) return;
    ++chTokens;
    chCv.notify_one();
  }
};

// The first call fills the counter with MaxActive tokens. For example, with MaxActive 2 two gets
// take both tokens and a third blocks until a put or a failed dial releases one. After close the
// wait ends without taking a token.
void PoolState::takeSlot(std::unique_lock<std::mutex>& lock) {
  if (!chInitialized) {
    chInitialized = true;
    chClosed = closed;
    chTokens = closed ? 0 : cfg.MaxActive;
  }
  chCv.wait(lock, [&] { return chTokens > 0 || chClosed; });
  if (chTokens > 0) --chTokens;
}

void PoolState::closeStale(std::unique_lock<std::mutex>& lock) {
  // The oldest idle entries are at the back, so the loop stops at the first one that is still
  // fresh. The bound n caps the work at the initial size, because puts can add entries while the
  // lock is released for Close.
  for (std::size_t i = 0, n = idle.size(); i < n && !idle.empty(); ++i) {
    if (idle.back().t + cfg.IdleTimeout > cfg.Now()) break;
    poolConn pc = std::move(idle.back());
    idle.pop_back();
    lock.unlock();
    (void)pc.c->Close();
    lock.lock();
    --active;
  }
}

bool PoolState::usable(poolConn& pc) {
  // A failing TestOnBorrow, or reaching MaxConnLifetime, disqualifies the connection. A zero
  // lifetime never expires.
  if (cfg.TestOnBorrow && !cfg.TestOnBorrow(*pc.c, pc.t)) return false;
  return cfg.MaxConnLifetime.count() == 0 || cfg.Now() - pc.created < cfg.MaxConnLifetime;
}

Result<poolConn> PoolState::get() {
  std::unique_lock lock(mu);
  // The slot is taken before anything else and is held until the connection comes back through
  // put, or until the dial fails.
  if (cfg.Wait && cfg.MaxActive > 0) takeSlot(lock);
  if (cfg.IdleTimeout.count() > 0) closeStale(lock);
  while (!idle.empty()) {
    poolConn pc = std::move(idle.front());
    idle.pop_front();
    lock.unlock();
    // The borrow test runs without the lock. An unusable connection is closed and dropped from the
    // count, and the next idle one is tried.
    if (usable(pc)) return pc;
    (void)pc.c->Close();
    lock.lock();
    --active;
  }
  if (closed) return errPoolClosed();
  // Without Wait, going over MaxActive fails at once. With Wait, the slot taken above has already
  // applied the limit.
  if (!cfg.Wait && cfg.MaxActive > 0 && active >= cfg.MaxActive) return errPoolExhausted();
  ++active;
  lock.unlock();
  auto c = cfg.Dial ? cfg.Dial() : Result<std::unique_ptr<Conn>>(Error("EOF", ErrorKind::kEOF));
  // A missing Dial, or a Dial that succeeds with a null connection, becomes an EOF error.
  if (c && *c == nullptr) c = Error("EOF", ErrorKind::kEOF);
  if (!c) {
    lock.lock();
    --active;
    // A failed dial gives back the slot it was holding, so a waiting get is not stuck.
    releaseSlot();
    return c.error();
  }
  const Clock::time_point now = cfg.Now();
  return poolConn{std::move(*c), now, now};
}

void PoolState::put(poolConn pc, bool forceClose) {
  std::unique_lock lock(mu);
  std::optional<poolConn> toClose;
  if (!closed && !forceClose) {
    pc.t = cfg.Now();
    idle.push_front(std::move(pc));
    // With MaxIdle 0 the connection just pushed is evicted at once, since the size 1 is greater
    // than 0. A negative MaxIdle behaves like 0, and the oldest entry is the one closed.
    if (idle.size() > static_cast<std::size_t>(std::max(cfg.MaxIdle, 0))) {
      toClose = std::move(idle.back());
      idle.pop_back();
    }
  } else {
    toClose = std::move(pc);
  }
  if (toClose) {
    lock.unlock();
    (void)toClose->c->Close();
    lock.lock();
    --active;
  }
  // A slot is released on every give-back, whether the connection was kept idle or closed.
  releaseSlot();
}

void PoolState::close() {
  std::deque<poolConn> detached;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    // Only idle connections leave the count here. Lent ones stay counted until put closes them,
    // because closed is now set.
    active -= static_cast<int>(idle.size());
    detached.swap(idle);
    if (chInitialized) {
      chClosed = true;
      chCv.notify_all();
    }
  }
  // The idle connections are closed after the lock is released, as everywhere else in this file.
  for (poolConn& pc : detached) (void)pc.c->Close();
}

namespace {

// What Get gives when it cannot lend a connection.
class errorConn final : public Conn {
 public:
  explicit errorConn(Error err) : err_(std::move(err)) {}
  // Closing succeeds, while every other operation returns the stored error.
  Status Close() override { return {}; }
  std::optional<Error> Err() override { return err_; }
  Response DoWithTimeout(std::chrono::nanoseconds, std::string_view,
                         std::span<const Arg>) override {
    return {{}, err_};
  }
  Response DoArgs(std::string_view, std::span<const Arg>) override { return {{}, err_}; }
  Status SendArgs(std::string_view, std::span<const Arg>) override { return err_; }
  Status Flush() override { return err_; }
  Response ReceiveWithTimeout(std::chrono::nanoseconds) override { return {{}, err_}; }
  Response Receive() override { return {{}, err_}; }

 private:
  const Error err_;
};

// A lent connection; Close gives it back.
class activeConn final : public Conn {
 public:
  activeConn(std::shared_ptr<PoolState> p, poolConn pc) : p_(std::move(p)), pc_(std::move(pc)) {}
  // A connection that is destroyed without being closed is still given back to the pool.
  ~activeConn() override { (void)Close(); }

  Status Close() override;
  std::optional<Error> Err() override {
    if (!pc_) return errConnClosed();
    return pc_->c->Err();
  }
  Response DoWithTimeout(std::chrono::nanoseconds timeout, std::string_view cmd,
                         std::span<const Arg> args) override {
    if (!pc_) return {{}, errConnClosed()};
    track(cmd);
    return pc_->c->DoWithTimeout(timeout, cmd, args);
  }
  Response DoArgs(std::string_view cmd, std::span<const Arg> args) override {
    if (!pc_) return {{}, errConnClosed()};
    track(cmd);
    return pc_->c->DoArgs(cmd, args);
  }
  Status SendArgs(std::string_view cmd, std::span<const Arg> args) override {
    if (!pc_) return errConnClosed();
    track(cmd);
    return pc_->c->SendArgs(cmd, args);
  }
  Status Flush() override { return pc_ ? pc_->c->Flush() : Status(errConnClosed()); }
  Response ReceiveWithTimeout(std::chrono::nanoseconds timeout) override {
    if (!pc_) return {{}, errConnClosed()};
    return pc_->c->ReceiveWithTimeout(timeout);
  }
  Response Receive() override {
    if (!pc_) return {{}, errConnClosed()};
    return pc_->c->Receive();
  }

 private:
  void track(std::string_view cmd) {
    const CommandInfo ci = LookupCommandInfo(cmd);
    // For example, WATCH sets the state to 1, MULTI makes it 3, and EXEC clears both bits back to
    // 0.
    state_ = (state_ | ci.Set) & ~ci.Clear;
  }
  void endSubscriptions(Conn& c);

  std::shared_ptr<PoolState> p_;
  std::optional<poolConn> pc_;  // empty once given back
  int state_ = 0;
};

// Unsubscribes from everything, then echoes the sentinel and reads replies until that echo
// arrives, which discards every message still queued. If a receive fails, the subscribe bit stays
// set and the connection is closed on give-back.
void activeConn::endSubscriptions(Conn& c) {
  (void)c.Send("UNSUBSCRIBE");
  (void)c.Send("PUNSUBSCRIBE");
  (void)c.Send("ECHO", Sentinel());
  (void)c.Flush();
  for (;;) {
    Response r = c.Receive();
    if (r.err) return;
    if (r.reply.type == ReplyType::kBulk && r.reply.str == Sentinel()) {
      state_ &= ~kSubscribeState;
      return;
    }
  }
}

Status activeConn::Close() {
  if (!pc_) return {};
  Conn& c = *pc_->c;
  // DISCARD also drops any WATCH, so an UNWATCH is sent only when no MULTI is open.
  if (state_ & kMultiState) {
    (void)c.Send("DISCARD");
    state_ &= ~(kWatchState | kMultiState);
  } else if (state_ & kWatchState) {
    (void)c.Send("UNWATCH");
    state_ &= ~kWatchState;
  }
  if (state_ & kSubscribeState) endSubscriptions(c);
  (void)c.Do("");
  // Any state bit that is still set, such as the one left by MONITOR, or any error on the
  // connection, closes it instead of keeping it.
  const bool forceClose = state_ != 0 || c.Err().has_value();
  p_->put(std::move(*pc_), forceClose);
  pc_.reset();
  return {};
}

}  // namespace

Pool::Pool(Settings settings) : s_(std::make_shared<PoolState>(std::move(settings))) {}

Pool::~Pool() { Close(); }

// Never returns null; a failure comes back as an errorConn holding the error.
std::unique_ptr<Conn> Pool::Get() {
  auto pc = s_->get();
  if (!pc) return std::make_unique<errorConn>(pc.error());
  return std::make_unique<activeConn>(s_, std::move(*pc));
}

void Pool::Close() { s_->close(); }

int Pool::ActiveCount() const {
  std::lock_guard lock(s_->mu);
  return s_->active;
}

int Pool::IdleCount() const {
  std::lock_guard lock(s_->mu);
  return static_cast<int>(s_->idle.size());
}

}  // namespace pd::redis
