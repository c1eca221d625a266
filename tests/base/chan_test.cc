#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace pd {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, FifoAndCapacity) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3)) << "full queue must refuse without waiting";
  EXPECT_FALSE(ch.send_for(3, 1ms));
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), std::nullopt);
  EXPECT_EQ(ch.recv_for(1ms), std::nullopt);
  EXPECT_THROW(Chan<int>(0), Panic);
}

TEST(ChanTest, CloseDrainsThenEnds) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.send("a"));
  ASSERT_TRUE(ch.send("b"));
  EXPECT_TRUE(ch.close());
  EXPECT_FALSE(ch.close()) << "second close reports it was closed already";
  EXPECT_FALSE(ch.send("c")) << "send on a closed queue drops the value";
  EXPECT_EQ(ch.recv(), "a");
  EXPECT_EQ(ch.recv(), "b");
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_TRUE(ch.closed());
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.send(std::make_unique<int>(7)));
  auto v = ch.recv();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  Chan<int> full(1);
  ASSERT_TRUE(full.send(1));
  Chan<int> empty(1);
  std::atomic<int> woken{0};
  std::thread sender([&] {
    EXPECT_FALSE(full.send(2));
    ++woken;
  });
  std::thread receiver([&] {
    EXPECT_EQ(empty.recv(), std::nullopt);
    ++woken;
  });
  Signal never;
  never.wait_for(20ms);  // let both block
  full.close();
  empty.close();
  sender.join();
  receiver.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(ChanTest, ManyProducersManyConsumersLoseNothing) {
  constexpr int kProducers = 8, kConsumers = 6, kPerProducer = 5000;
  Chan<int> ch(16);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      while (auto v = ch.recv()) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  ch.close();
  for (auto& t : threads) t.join();
  long long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(SignalTest, CloseOnceBroadcast) {
  Signal s;
  EXPECT_FALSE(s.closed());
  EXPECT_FALSE(s.wait_for(1ms));
  std::vector<std::thread> waiters;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      s.wait();
      ++done;
    });
  }
  EXPECT_TRUE(s.close());
  EXPECT_FALSE(s.close());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_TRUE(s.wait_for(0ms));
}

// A timeout beyond what the clock can count from now (a profiling interval of 2562047h, say) is
// a wait without end: it must not wrap into the past and return at once. The other side acts a
// little later, so an early return shows.
TEST(SignalTest, TimeoutsBeyondTheClockWaitInsteadOfReturningAtOnce) {
  const auto longest = std::chrono::nanoseconds::max();
  Signal s;
  Chan<int> values(1), full(1), late(1);
  ASSERT_TRUE(full.try_send(0));
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(values.try_send(1));
    EXPECT_EQ(full.try_recv(), 0);
    s.close();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(late.try_send(2));
  });
  EXPECT_TRUE(s.wait_for(longest));
  EXPECT_TRUE(Signal().wait_for(-longest) == false);
  EXPECT_EQ(values.recv_for(longest), 1);
  EXPECT_TRUE(full.send_for(2, longest));
  std::optional<int> got;
  EXPECT_EQ(Select().Recv(late, &got).For(std::chrono::hours(2562047)).Wait(), 0);
  EXPECT_EQ(got, 2);
  other.join();
}

TEST(SelectTest, PicksReadyCaseInOrderAndTimesOut) {
  Chan<int> a(1), b(1);
  Signal stop;
  std::optional<int> va, vb;
  EXPECT_EQ(Select().Recv(a, &va).Recv(b, &vb).On(stop).For(5ms).Wait(), Select::kTimedOut);

  ASSERT_TRUE(b.send(2));
  EXPECT_EQ(Select().Recv(a, &va).Recv(b, &vb).On(stop).Wait(), 1);
  EXPECT_EQ(vb, 2);

  ASSERT_TRUE(a.send(1));
  ASSERT_TRUE(b.send(3));
  EXPECT_EQ(Select().Recv(a, &va).Recv(b, &vb).Wait(), 0) << "earlier case wins";
  EXPECT_EQ(va, 1);
  EXPECT_EQ(b.size(), 1u) << "the case that did not fire consumed nothing";

  stop.close();
  Chan<int> c(1);
  std::optional<int> vc;
  EXPECT_EQ(Select().Recv(c, &vc).On(stop).Wait(), 1);
}

TEST(SelectTest, ClosedQueueIsReadyWithEmptyValue) {
  Chan<int> a(1);
  a.close();
  std::optional<int> v = 42;
  EXPECT_EQ(Select().Recv(a, &v).For(1s).Wait(), 0);
  EXPECT_EQ(v, std::nullopt);
}

// Spins until `counter` reaches `round`: a thread that yielded at once would often come back only
// after the other had gone ahead, and the two would rarely meet. Yields after a while, for a
// machine that runs other tests beside this one.
void AwaitRound(const std::atomic<int>& counter, int round) {
  for (int spins = 0; counter.load(std::memory_order_acquire) != round; ++spins) {
    if (spins > 10'000) std::this_thread::yield();
  }
}

// A value sent just before the close must reach a Select racing them, never be passed over for the
// close: many rounds of a producer sending once and closing while a consumer selects, both let go
// at the same instant so that the two often meet inside the Select's check.
TEST(SelectTest, ValueQueuedBeforeTheCloseIsReceivedFirst) {
  constexpr int kRounds = 20000;
  std::unique_ptr<Chan<int>> ch;  // a fresh queue each round, replaced once the producer closed it
  std::atomic<int> go{-1}, closed_round{-1};
  std::thread producer([&] {
    for (int round = 0; round < kRounds; ++round) {
      AwaitRound(go, round);
      EXPECT_TRUE(ch->send(round));
      ch->close();
      closed_round.store(round, std::memory_order_release);
    }
  });
  int passed_over = 0, timed_out = 0;
  for (int round = 0; round < kRounds; ++round) {
    ch = std::make_unique<Chan<int>>(1);
    std::optional<int> v;
    go.store(round, std::memory_order_release);
    if (Select().Recv(*ch, &v).For(10s).Wait() == Select::kTimedOut) {
      ++timed_out;
    } else if (v != round) {
      ++passed_over;
    }
    AwaitRound(closed_round, round);
  }
  producer.join();
  EXPECT_EQ(timed_out, 0);
  EXPECT_EQ(passed_over, 0) << "the close was reported while a value was queued";
}

TEST(SelectTest, SendCaseOnFullAndClosedQueues) {
  Chan<int> full(1), closed(1);
  ASSERT_TRUE(full.send(0));
  closed.close();
  bool sent_full = true, sent_closed = true;
  EXPECT_EQ(Select().Send(full, 1, &sent_full).Send(closed, 2, &sent_closed).Wait(), 1);
  EXPECT_FALSE(sent_closed);

  bool sent = false;
  EXPECT_EQ(Select().Send(full, 5, &sent).For(2ms).Wait(), Select::kTimedOut);
  EXPECT_FALSE(sent);
  std::thread drain([&] { EXPECT_EQ(full.recv(), 0); });
  EXPECT_EQ(Select().Send(full, 5, &sent).Wait(), 0);
  EXPECT_TRUE(sent);
  drain.join();
  EXPECT_EQ(full.recv(), 5);
}

// Wake-ups that arrive between a Select's check and its wait must not be lost: many rounds of a
// producer racing a selecting consumer, each round must complete.
TEST(SelectTest, NoLostWakeUps) {
  constexpr int kRounds = 2000;
  Chan<int> data(1);
  Signal stop;
  std::thread producer([&] {
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(data.send(i));
  });
  int received = 0;
  while (received < kRounds) {
    std::optional<int> v;
    int which = Select().Recv(data, &v).On(stop).Wait();
    ASSERT_EQ(which, 0);
    ASSERT_EQ(v, received);
    ++received;
  }
  producer.join();
}

TEST(SelectTest, ManySelectorsAcrossQueuesAndClose) {
  Chan<int> a(4), b(4);
  Signal stop;
  std::atomic<int> got{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 4; ++i) {
    consumers.emplace_back([&] {
      for (;;) {
        std::optional<int> va, vb;
        int which = Select().Recv(a, &va).Recv(b, &vb).On(stop).Wait();
        if (which == 2) return;
        if ((which == 0 && va) || (which == 1 && vb)) ++got;
        if ((which == 0 && !va) || (which == 1 && !vb)) return;  // closed
      }
    });
  }
  std::thread pa([&] {
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(a.send(i));
  });
  std::thread pb([&] {
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(b.send(i));
  });
  pa.join();
  pb.join();
  while (a.size() + b.size() > 0) std::this_thread::yield();
  stop.close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(got.load(), 6000);
}

// Selects waiting for room are woken by receivers, Selects on a signal by its close, however many
// wait at once; each thread ends as soon as its Select returns, while the queue or signal that woke
// it may still be finishing the notification.
TEST(SelectTest, WaitersForRoomAndForASignalAllWakeAndMayEndAtOnce) {
  constexpr int kWaiters = 24;
  Chan<int> full(1);
  ASSERT_TRUE(full.send(-1));
  Signal never;
  std::vector<std::thread> senders;
  for (int i = 0; i < kWaiters; ++i) {
    senders.emplace_back([&, i] {
      bool sent = false;
      EXPECT_EQ(Select().Send(full, i, &sent).On(never).Wait(), 0);
      EXPECT_TRUE(sent);
    });
  }
  std::set<int> got;
  for (int i = 0; i <= kWaiters; ++i) got.insert(full.recv().value());
  for (auto& t : senders) t.join();
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kWaiters + 1));

  Signal go;
  std::atomic<int> woken{0};
  std::vector<std::thread> watchers;
  for (int i = 0; i < kWaiters; ++i) {
    watchers.emplace_back([&] {
      if (Select().On(go).Wait() == 0) ++woken;
    });
  }
  go.close();
  for (auto& t : watchers) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

}  // namespace
}  // namespace pd
