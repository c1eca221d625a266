// The connection pool: keeps idle Redis connections for reuse, opens new ones through a dial
// callback, tests an idle connection before lending it, and wraps every lent connection so that
// giving it back (Close) returns it to the pool in a clean state (an open MULTI is discarded, a
// WATCH unwatched, subscriptions ended, pending replies read). A connection left in a state it
// cannot be cleaned from, or that broke while lent, is closed instead of kept.
//
// Both samplers share one pool. Thread-safe: the pool's lock guards the idle list and the
// counters and is never held while a connection is dialled, tested or closed. A lent connection
// is used by one task at a time. Lent connections may outlive the Pool object; given back after
// the pool closed, they are closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "resp/conn.h"

namespace pd::redis {

struct PoolState;

class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    // Opens a new connection.
    std::function<Result<std::unique_ptr<Conn>>()> Dial;
    // Checks an idle connection before it is lent, given when it was last given back; an error
    // discards the connection. May be empty.
    std::function<Status(Conn&, Clock::time_point)> TestOnBorrow;
    int MaxIdle = 0;    // most idle connections kept; 0 keeps none
    int MaxActive = 0;  // most connections open at once (idle, lent, being dialled); 0: no limit
    std::chrono::nanoseconds IdleTimeout{0};  // idle connections older than this are closed
    bool Wait = false;  // with MaxActive: wait for a free slot instead of failing
    std::chrono::nanoseconds MaxConnLifetime{0};  // not lent again once this old; 0: no limit
    std::function<Clock::time_point()> Now = Clock::now;  // the clock (tests step their own)
  };

  explicit Pool(Settings settings);
  // Closes the pool.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection, never null. On failure a connection whose every operation reports the error:
  // the dial error, "kvwire: get on closed pool" or "kvwire: connection pool exhausted".
  std::unique_ptr<Conn> Get();
  // Closes the pool and its idle connections. Idempotent.
  void Close();

  // Connections open now (idle, lent and being dialled), and idle ones.
  int ActiveCount() const;
  int IdleCount() const;

 private:
  std::shared_ptr<PoolState> s_;
};

}  // namespace pd::redis
