// What the sampler tests share: a pool to a real server, a check-in handle whose every status
// change can be waited for, and a sampler run on its own thread driven by ticks the test pushes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "resp/conn.h"
#include "resp/pool.h"
#include "sched/checkin.h"
#include "support/support.h"
#include "telemetry/ts.h"

namespace pd::redisagent::harness {

// Long enough for a loaded machine, short enough that a hung test ends.
inline constexpr std::chrono::seconds kPatience{20};

inline std::unique_ptr<redis::Pool> NewPool(const std::string& addr,
                                            const std::string& password = "") {
  redis::Pool::Settings s;
  s.Dial = [addr, password] {
    return redis::Dial(
        "tcp", addr,
        {redis::DialConnectTimeout(std::chrono::seconds(5)),
         redis::DialReadTimeout(std::chrono::seconds(5)), redis::DialPassword(password)});
  };
  s.MaxIdle = 3;
  return std::make_unique<redis::Pool>(std::move(s));
}

// A check-in handle of a private registry; every status it stores is queued for the test.
class WatchedState {
 public:
  explicit WatchedState(const std::string& task)
      : registry_(checkin::Registry::New()), state_(registry_->Start(task)) {
    state_->Subscribe([this](const std::string& status) { statuses_.send(status); });
  }
  checkin::State& operator*() { return *state_; }
  // The status stored by the next report, or "none" when there was none in time.
  std::string Next() { return statuses_.recv_for(kPatience).value_or("none"); }
  // True when no report is queued now.
  bool Quiet() { return statuses_.size() == 0; }

 private:
  std::shared_ptr<checkin::Registry> registry_;
  std::shared_ptr<checkin::State> state_;
  Chan<std::string> statuses_{100};
};

// Pushes ticks at made-up seconds, one after the other.
class TickPump {
 public:
  explicit TickPump(ts::Ts first = 1700000000) : next_(first) {}
  Chan<std::chrono::system_clock::time_point>& chan() { return ticks_; }
  // Sends the next tick and returns its second.
  ts::Ts Tick() {
    const ts::Ts t = next_++;
    EXPECT_TRUE(ticks_.send(ts::Time(t)));
    return t;
  }
  void Close() { ticks_.close(); }

 private:
  Chan<std::chrono::system_clock::time_point> ticks_{1};
  ts::Ts next_;
};

}  // namespace pd::redisagent::harness
