// The pool against a real redis-server: connections are told apart by their server-side client
// id, idle ages come from a clock the test steps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "resp/pool.h"
#include "support/support.h"

namespace pd::redis {
namespace {

using namespace std::chrono_literals;

// Settings with only MaxIdle set; every other field keeps its default.
Pool::Settings KeepIdle(int n) {
  Pool::Settings s;
  s.MaxIdle = n;
  return s;
}

// Each test gets its own redis-server; dials_, tests_ and now_ are atomics because Get, and with
// it Dial, Now and TestOnBorrow, can also run on a waiter thread in the Wait test.
class PoolIntegrationTest : public ::testing::Test {
 protected:
  // A pool on the shared server that counts its dials and its borrow tests.
  std::unique_ptr<Pool> MakePool(Pool::Settings s) {
    const std::string addr = server_.addr();
    // Each dial bumps dials_ before connecting with 5 s read and write timeouts, so a test can
    // tell a reused connection from a new one by this count as well as by the client id.
    s.Dial = [this, addr]() -> Result<std::unique_ptr<Conn>> {
      ++dials_;
      return redis::Dial("tcp", addr, {DialReadTimeout(5s), DialWriteTimeout(5s)});
    };
    // The pool's clock is now_ read as nanoseconds past the clock's epoch; it moves only through
    // Advance, so ages such as 239 s against a 240 s IdleTimeout are exact.
    s.Now = [this] { return Pool::Clock::time_point(std::chrono::nanoseconds(now_.load())); };
    return std::make_unique<Pool>(std::move(s));
  }
  // The borrow test of the agent: PING, counted.
  Pool::Settings PingOnBorrow() {
    Pool::Settings s;
    // The time argument is ignored; each call is counted, and an error reply or a dead socket
    // makes PING fail, which fails the borrow test.
    s.TestOnBorrow = [this](Conn& c, Pool::Clock::time_point) -> Status {
      ++tests_;
      Response r = c.Do("PING");
      if (r.err) return *r.err;
      return {};
    };
    return s;
  }
  // CLIENT ID is unique per server-side connection, so equal ids mean the same socket came back; a
  // failure throws, which gtest reports as a failed test.
  static int64_t ClientId(Conn& c) {
    Response r = c.Do("CLIENT", "ID");
    if (r.err) throw std::runtime_error(r.err->message());
    return r.reply.integer;
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  // Ends a connection from the server's side.
  void Kill(int64_t id) {
    // redis-cli opens its own connection to kill the pooled one; the pooled Conn only sees the
    // loss at its next read or write.
    testing::RedisCli(server_.port(), {"CLIENT", "KILL", "ID", std::to_string(id)});
  }

  testing::RedisServer server_;
  std::atomic<int> dials_{0};
  std::atomic<int> tests_{0};
  std::atomic<int64_t> now_{
      std::chrono::nanoseconds(std::chrono::hours(1)).count()};  // the pool's clock
};

TEST_F(PoolIntegrationTest, AGivenBackConnectionIsLentAgain) {
  Pool::Settings s;
  s.MaxIdle = 3;
  auto pool = MakePool(s);
  auto c = pool->Get();
  const int64_t id = ClientId(*c);
  EXPECT_EQ(pool->ActiveCount(), 1);
  EXPECT_EQ(pool->IdleCount(), 0);
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(pool->IdleCount(), 1);

  auto again = pool->Get();
  EXPECT_EQ(ClientId(*again), id);
  EXPECT_EQ(dials_, 1);
}

TEST_F(PoolIntegrationTest, MaxIdleKeepsTheNewestAndClosesTheOldest) {
  Pool::Settings s;
  s.MaxIdle = 3;
  auto pool = MakePool(s);
  std::vector<std::unique_ptr<Conn>> lent;
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    lent.push_back(pool->Get());
    ids.push_back(ClientId(*lent.back()));
  }
  // Given back in order 0 to 3; with MaxIdle 3 the fourth give-back pushes out connection 0, the
  // one idle longest.
  for (auto& c : lent) EXPECT_TRUE(c->Close());
  EXPECT_EQ(pool->IdleCount(), 3);
  // ActiveCount includes idle connections: of the four, one was closed and three sit idle, so both
  // counts are 3.
  EXPECT_EQ(pool->ActiveCount(), 3);

  std::vector<std::unique_ptr<Conn>> again;
  // Idle connections are lent newest first: 3, then 2, then 1.
  for (int want : {3, 2, 1}) {
    again.push_back(pool->Get());
    EXPECT_EQ(ClientId(*again.back()), ids[static_cast<std::size_t>(want)]);
  }
  auto fresh = pool->Get();  // the first one given back was closed
  EXPECT_NE(ClientId(*fresh), ids[0]);
  // Four first dials plus one for the replacement of connection 0.
  EXPECT_EQ(dials_, 5);
}

TEST_F(PoolIntegrationTest, IdleTimeoutClosesOldConnectionsWithoutTestingThem) {
  Pool::Settings s = PingOnBorrow();
  s.MaxIdle = 3;
  s.IdleTimeout = 240s;
  auto pool = MakePool(s);
  auto c = pool->Get();
  const int64_t id = ClientId(*c);
  (void)c->Close();

  // Idle since the Close at the start time; 239 s is under the 240 s timeout.
  Advance(239s);
  c = pool->Get();
  EXPECT_EQ(tests_, 1);  // young enough: tested, then lent
  EXPECT_EQ(ClientId(*c), id);
  (void)c->Close();

  // The second Close restarted the idle age at 239 s, so 241 s more puts the connection past the
  // 240 s timeout.
  Advance(241s);
  c = pool->Get();
  EXPECT_EQ(tests_, 1);  // too old: closed untested
  EXPECT_NE(ClientId(*c), id);
  // The stale connection no longer counts, and the freshly dialled one is not put through
  // TestOnBorrow either.
  EXPECT_EQ(pool->ActiveCount(), 1);
  EXPECT_EQ(dials_, 2);
}

TEST_F(PoolIntegrationTest, AFailedBorrowTestDiscardsTheConnection) {
  Pool::Settings s = PingOnBorrow();
  s.MaxIdle = 3;
  auto pool = MakePool(s);
  auto a = pool->Get();
  auto b = pool->Get();
  const int64_t ida = ClientId(*a), idb = ClientId(*b);
  (void)a->Close();
  (void)b->Close();
  // Both are killed server-side after being given back, so the pool only learns of it when its
  // borrow test runs.
  Kill(ida);
  Kill(idb);

  auto c = pool->Get();  // both idle ones fail their PING; a new one is dialled
  EXPECT_EQ(tests_, 2);
  const int64_t idc = ClientId(*c);
  EXPECT_NE(idc, ida);
  EXPECT_NE(idc, idb);
  EXPECT_EQ(dials_, 3);
  // The two failed connections no longer count; only the new one does.
  EXPECT_EQ(pool->ActiveCount(), 1);
}

TEST_F(PoolIntegrationTest, MaxConnLifetimeRetiresOldConnections) {
  Pool::Settings s;
  s.MaxIdle = 1;
  s.MaxConnLifetime = 10min;
  auto pool = MakePool(s);
  auto c = pool->Get();
  const int64_t id = ClientId(*c);
  (void)c->Close();
  // Exactly the lifetime: a connection dialled 10 min ago is not lent again, so reaching the limit
  // already retires it.
  Advance(10min);
  c = pool->Get();
  EXPECT_NE(ClientId(*c), id);
  EXPECT_EQ(pool->ActiveCount(), 1);
}

TEST_F(PoolIntegrationTest, MaxActiveWithoutWaitFailsWhenExhausted) {
  Pool::Settings s;
  s.MaxIdle = 1;
  s.MaxActive = 1;
  auto pool = MakePool(s);
  auto first = pool->Get();
  // Get does not fail here: it returns a connection that carries the exhausted error on every call
  // and still has to be closed.
  auto second = pool->Get();
  Response r = second->Do("PING");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "kvwire: connection pool exhausted");
  EXPECT_EQ(second->Err()->message(), "kvwire: connection pool exhausted");
  EXPECT_TRUE(second->Close());
  // The lent connection is unaffected by the refused second Get.
  EXPECT_EQ(first->Do("PING").reply, Reply::Status("PONG"));
}

TEST_F(PoolIntegrationTest, MaxActiveWithWaitHandsTheConnectionToTheWaiter) {
  Pool::Settings s;
  s.MaxIdle = 1;
  s.MaxActive = 1;
  s.Wait = true;
  auto pool = MakePool(s);
  auto first = pool->Get();
  const int64_t id = ClientId(*first);
  // Each waiter says when it calls Get and then what its connection gave: the client id or the
  // error. While every connection is lent, nothing may come within a short wait (the one wait
  // here whose timeout is the passing outcome).
  auto wait_in_get = [&](Chan<bool>& calling, Chan<std::string>& got) {
    // The inner lambda captures the channel parameters by reference, so both waiters below share
    // the channels declared further down.
    return std::thread([&] {
      // Sent just before Get, so the short wait below starts when the thread is about to block.
      calling.send(true);
      Response r = pool->Get()->Do("CLIENT", "ID");
      got.send(r.err ? r.err->message() : std::to_string(r.reply.integer));
    });
  };
  Chan<bool> calling(1);
  Chan<std::string> got(1);
  std::thread waiter = wait_in_get(calling, got);
  ASSERT_TRUE(calling.recv_for(10s));
  EXPECT_FALSE(got.recv_for(200ms)) << "Get did not wait while the only connection was lent";
  (void)first->Close();
  // Closing the lent connection hands the same server connection to the waiter without a new dial.
  EXPECT_EQ(got.recv_for(10s), std::to_string(id));
  waiter.join();
  EXPECT_EQ(dials_, 1);

  // Closing the pool releases a waiter with the closed-pool error.
  auto held = pool->Get();
  std::thread blocked = wait_in_get(calling, got);
  ASSERT_TRUE(calling.recv_for(10s));
  EXPECT_FALSE(got.recv_for(200ms)) << "Get did not wait while the only connection was lent";
  // Close wakes the blocked Get, which returns an error connection whose Do reports the closed
  // pool.
  pool->Close();
  EXPECT_EQ(got.recv_for(10s), "kvwire: get on closed pool");
  blocked.join();
}

TEST_F(PoolIntegrationTest, ClosedPoolsAndFailedDialsLendErrorConnections) {
  Pool::Settings s;
  s.MaxIdle = 1;
  auto pool = MakePool(s);
  auto idle = pool->Get();
  (void)ClientId(*idle);
  (void)idle->Close();
  pool->Close();
  // Closing the pool also closed its idle connection, leaving nothing counted.
  EXPECT_EQ(pool->ActiveCount(), 0);
  EXPECT_EQ(pool->Get()->Do("PING").err->message(), "kvwire: get on closed pool");

  // A port the test takes to have no listener, so the dial is refused.
  const int port = testing::FreeTcpPort();
  Pool::Settings rs;
  rs.Dial = [port]() { return Dial("tcp", "127.0.0.1:" + std::to_string(port)); };
  // Built directly, not through MakePool, so it uses the pool's own clock and its dials are not
  // counted.
  Pool refused(rs);
  auto c = refused.Get();
  EXPECT_EQ(c->Err()->message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  EXPECT_TRUE(c->Err()->Is(ErrorKind::kConnectionRefused));
  EXPECT_TRUE(c->Close());
  // A failed dial leaves no connection counted.
  EXPECT_EQ(refused.ActiveCount(), 0);
}

TEST_F(PoolIntegrationTest, AGivenBackConnectionCannotBeUsed) {
  auto pool = MakePool(KeepIdle(1));
  auto c = pool->Get();
  (void)c->Close();
  // After Close, every call on the handle returns the closed error.
  EXPECT_EQ(c->Do("PING").err->message(), "kvwire: connection closed");
  EXPECT_EQ(c->Send("PING").error().message(), "kvwire: connection closed");
  EXPECT_EQ(c->Flush().error().message(), "kvwire: connection closed");
  EXPECT_EQ(c->Receive().err->message(), "kvwire: connection closed");
  EXPECT_EQ(c->Err()->message(), "kvwire: connection closed");
  // A second Close still reports success and does not give the connection back twice: IdleCount
  // stays 1.
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(pool->IdleCount(), 1);
}

TEST_F(PoolIntegrationTest, GivingBackCleansTheConnectionStateOrClosesIt) {
  auto pool = MakePool(KeepIdle(1));
  struct Case {
    std::string name;
    std::function<void(Conn&)> leave;
    bool kept;
  } cases[] = {
      {"open MULTI is discarded",
       [](Conn& c) {
         (void)c.Do("MULTI");
         (void)c.Do("SET", "k", "queued");
       },
       true},
      {"WATCH is undone", [](Conn& c) { (void)c.Do("watch", "k"); }, true},
      {"subscriptions end",
       [](Conn& c) {
         (void)c.Send("SUBSCRIBE", "ch");
         (void)c.Send("PSUBSCRIBE", "p*");
         (void)c.Flush();
       },
       true},
      {"pending replies are read", [](Conn& c) { (void)c.Send("ECHO", "x"); }, true},
      {"MONITOR cannot be undone", [](Conn& c) { (void)c.Do("MONITOR"); }, false},
      {"a broken connection is not kept",
       [this](Conn& c) {
         // Kills this very connection; the PING then surfaces the break before it is given back.
         Kill(ClientId(c));
         (void)c.Do("PING");
       },
       false},
  };
  // With MaxIdle 1 at most one connection waits idle, so each case's Get receives the one just
  // given back if the pool kept it.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = pool->Get();
    const int64_t id = ClientId(*c);
    // Leaves the connection in the state the case names before giving it back.
    tc.leave(*c);
    (void)c->Close();
    auto next = pool->Get();
    EXPECT_EQ(next->Do("PING").reply, Reply::Status("PONG"));
    // Nil shows that the queued SET from the MULTI case never ran and that no pending reply or
    // pushed message is read in place of this one.
    EXPECT_EQ(next->Do("GET", "k").reply, Reply::Nil());
    // The same client id means the pool cleaned and kept the connection; a new id means it closed
    // it and dialled again.
    EXPECT_EQ(ClientId(*next) == id, tc.kept);
  }
}

}  // namespace
}  // namespace pd::redis
