// The sample intake behind a real link: forked sniffer clients write the committed Go-encoded
// streams (tests/fixtures/gob, made by tools/gobgen) and hand-made broken ones into the socket.
#include "queryagent/intake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/log_capture.h"
#include "queryagent/link.h"
#include "queryagent/sniffer_client.h"
#include "sched/checkin.h"
#include "support/support.h"

#ifdef __has_feature
// Clang offers __has_feature while GCC marks AddressSanitizer with __SANITIZE_ADDRESS__; the
// fallback of 0 lets the #if below test both.
#define PD_HAS_FEATURE(x) __has_feature(x)
#else
#define PD_HAS_FEATURE(x) 0
#endif

namespace pd::metricagent {
namespace {

using namespace std::chrono_literals;
using pd::testing::GobFixture;
using pd::testing::Journal;
using pd::testing::Lines;
using pd::testing::SnifferClient;

// One gob message: its byte count, then the payload.
std::string M(const std::string& payload) {
  // Payloads under 128 bytes take a one-byte count; longer ones take the count's bytes, most
  // significant first, after a byte of 256 minus their number: a 300-byte payload gets 254, then 1
  // and 44.
  if (payload.size() < 0x80) return std::string(1, static_cast<char>(payload.size())) + payload;
  std::string count;
  for (std::size_t n = payload.size(); n > 0; n >>= 8) count.insert(0, 1, static_cast<char>(n));
  return std::string(1, static_cast<char>(256 - count.size())) + count + payload;
}

// An unsigned integer as the stream writes it.
std::string U(uint64_t v) { return pd::testing::GobUint(v); }

// The definition of type `id` as a list of int.
std::string ListDef(uint64_t id) {
  using namespace std::string_literals;
  // Parameterised by id so that the storm below can define 5000 distinct types, one message each.
  return M(U(((id - 1) << 1) | 1) + "\x02\x01\x01\x01L\x01"s + U(id << 1) +
           "\x00\x01\x04\x00\x00"s);
}

// The agent's link with the intake as its callback, as start-up wires it.
class IntakeTest : public ::testing::Test {
 protected:
  // A fresh queue per link; each connection runs one intake, records its end in ended_, and
  // Restart makes the link accept the next connection.
  void StartLink(bool blocking = false, std::size_t capacity = kQuerySamplesCapacity) {
    queue_ = std::make_unique<QuerySampleCh>(capacity);
    link_ = common::ConnectAgents(
        dir_ / "run/ipc", "", false, nullptr, {[this, blocking](common::Conn& conn, const Signal&) {
          // running_ above 1 means a new connection's intake began before the previous one
          // returned; TearDown then fails the test.
          if (++running_ > 1) overlapped_ = true;
          CollectQuerySamples(conn, *queue_, blocking, callback_, settings_);
          --running_;
          ended_.Add("ended");
          return common::CommFuncRestart;
        }});
  }
  // Closing the exit request must end any intake still reading, within 20 s.
  void TearDown() override {
    link_.exit_request->close();
    EXPECT_TRUE(link_.exit_completed->wait_for(20s));
    EXPECT_FALSE(overlapped_);
  }
  // Takes samples without waiting until the queue is empty, as JSON lines comparable with the
  // fixture's.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto s = queue_->try_recv()) out.push_back(apiclient::ToJSON(**s));
    return out;
  }
  std::string Path() const { return dir_ / "run/ipc"; }

  pd::testing::TempDir dir_;
  pd::testing::LogCapture logs_;
  QuerySampleSettings settings_;
  SampleCallback callback_;
  std::unique_ptr<QuerySampleCh> queue_;
  common::LinkQueues link_;
  std::atomic<int> running_{0};
  std::atomic<bool> overlapped_{false};
  Journal ended_;
};

// The six samples come out as the JSON lines the Go receiver reads, the callback runs for each of
// them, and the stream's end is logged as EOF.
TEST_F(IntakeTest, QueuesEverySampleOfAStreamAsTheGoReceiverReadsIt) {
  std::atomic<int> called{0};
  callback_ = [&](const QuerySampleRef&) { ++called; };
  StartLink();
  SnifferClient client(Path(), {.bytes = GobFixture("samples.gob")});
  ASSERT_TRUE(ended_.WaitFor(1));
  EXPECT_EQ(Drain(), Lines(GobFixture("samples.json")));
  EXPECT_EQ(called, 6);
  EXPECT_EQ(logs_.Messages("WARN"), std::vector<std::string>{"error reading sample: EOF"});
  EXPECT_EQ(checkin::Default().TaskStatus("collectQuerySamples"), "Exited");  // after "Error"
}

// The whole first stream is received before the second client connects, so closing the first loses
// nothing; the first intake has ended before the second's samples are compared.
TEST_F(IntakeTest, ANewConnectionEndsThePreviousIntakeFirst) {
  StartLink();
  SnifferClient first(Path(), {.bytes = GobFixture("samples.gob"), .hold = true});
  std::vector<std::string> want = Lines(GobFixture("samples.json"));
  std::vector<std::string> got;
  while (got.size() < want.size()) {
    auto s = queue_->recv_for(20s);
    ASSERT_TRUE(s);
    got.push_back(apiclient::ToJSON(**s));
  }
  SnifferClient second(Path(), {.bytes = GobFixture("plans.gob"), .hold = true});
  EXPECT_EQ(first.Wait(), SnifferClient::kClosedByAgent);
  ASSERT_TRUE(ended_.WaitFor(1));
  for (const std::string& line : Lines(GobFixture("plans.json"))) {
    want.push_back(line);
    auto s = queue_->recv_for(20s);
    ASSERT_TRUE(s);
    got.push_back(apiclient::ToJSON(**s));
  }
  EXPECT_EQ(got, want);
  // Releasing the second client ends its stream, giving the second EOF warning.
  second.Release();
  ASSERT_TRUE(ended_.WaitFor(2));
  EXPECT_EQ(logs_.Messages("WARN"),
            (std::vector<std::string>{"error reading sample: EOF", "error reading sample: EOF"}));
}

// Each broken stream must end only its own connection, with exactly one warning and memory bounded
// by what arrived, and the link must still accept the next sniffer afterwards.
TEST_F(IntakeTest, BrokenStreamsEndTheirConnectionAndTheLinkWaitsForTheNext) {
  using namespace std::string_literals;
  std::string storm;
  // 5000 definitions, ids 65 to 5064, more than the 4096 types allowed.
  for (uint64_t id = 65; id < 65 + 5000; ++id) storm += ListDef(id);
  struct Case {
    std::string name;
    SnifferClient::Options client;
    std::string warning;  // a prefix when it ends with "*"
  };
  // Defines one type id so that the following messages can refer to a type the decoder knows.
  const std::string gob_list = ListDef(65);
  const Case cases[] = {
      {"cut mid-value", {.bytes = GobFixture("cut.gob")}, "error reading sample: unexpected EOF"},
      {"text",
       {.bytes = "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
       "error reading sample: unexpected EOF"},
      {"binary garbage", {.bytes = "\x03\x01\x02\x03"s}, "error reading sample: gob: *"},
      {"huge message",
       {.bytes = "\xfc\x40\x00\x00\x00"s + std::string(1000, 'x')},
       "error reading sample: gob: message of 1073741824 bytes exceeds the limit of 16777216 "
       "bytes"},
      {"huge count",
       {.bytes = gob_list + M("\xff\x82\x00\xfc\x7f\xff\xff\xff"s)},
       "error reading sample: gob: count of 2147483647 elements exceeds the 0 bytes left"},
      {"not a sample",
       {.bytes = gob_list + M("\xff\x82\x00\x02\x02\x03"s)},
       "error reading sample: *"},
      {"type storm", {.bytes = storm}, "error reading sample: gob: more than 4096 types defined"},
      {"endless value",
       {.bytes = gob_list + "\xfc\x01\x00\x00\x00\xff\x82\x00"s, .endless = true},
       "error reading sample: gob: *"},
  };
  StartLink();
  // VmHWM is the process's peak resident size; its rise over all cases bounds what the claimed
  // lengths made the intake allocate.
  const long peak_before = pd::testing::ProcStatusKiB("self", "VmHWM");
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnifferClient client(Path(), c.client);
    // n intakes have ended so far, and there must be exactly one warning per connection.
    ASSERT_TRUE(ended_.WaitFor(++n));
    std::vector<std::string> warnings = logs_.Messages("WARN");
    ASSERT_EQ(warnings.size(), n);
    if (c.warning.ends_with("*")) {
      EXPECT_TRUE(warnings.back().starts_with(c.warning.substr(0, c.warning.size() - 1)))
          << warnings.back();
    } else {
      EXPECT_EQ(warnings.back(), c.warning);
    }
    // This client keeps writing, so only the agent closing the connection can end it.
    if (c.client.endless) {
      EXPECT_EQ(client.Wait(), SnifferClient::kClosedByAgent);
    }
  }
  // Memory followed what arrived: at most one message (16 MiB) buffered at a time, nothing sized
  // by the lengths the stream claimed. (AddressSanitizer keeps freed memory in quarantine.)
#if !defined(__SANITIZE_ADDRESS__) && !PD_HAS_FEATURE(address_sanitizer)
  EXPECT_LT(pd::testing::ProcStatusKiB("self", "VmHWM") - peak_before, 64 * 1024);
#else
  (void)peak_before;
#endif
  // cut.gob yields its first sample before the cut; no other broken stream queues anything.
  EXPECT_EQ(Drain(), std::vector<std::string>{Lines(GobFixture("samples.json"))[0]});  // cut.gob's
  // The link still takes the next sniffer.
  SnifferClient good(Path(), {.bytes = GobFixture("samples.gob")});
  ASSERT_TRUE(ended_.WaitFor(++n));
  EXPECT_EQ(Drain(), Lines(GobFixture("samples.json")));
}

// The intake blocks reading a peer that never writes; an exit request must still end it and close
// the peer.
TEST_F(IntakeTest, ASilentPeerDoesNotHoldUpShutdown) {
  StartLink();
  SnifferClient silent(Path(), {.bytes = "", .hold = true});
  // Waits up to 20 s for the intake to report "Started", so that the exit request comes while it
  // reads.
  for (int i = 0; i < 20000 && checkin::Default().TaskStatus("collectQuerySamples") != "Started";
       ++i) {
    std::this_thread::sleep_for(1ms);  // the check-in table is the intake's only trace
  }
  link_.exit_request->close();
  ASSERT_TRUE(link_.exit_completed->wait_for(20s));
  EXPECT_EQ(silent.Wait(), SnifferClient::kClosedByAgent);
  EXPECT_EQ(logs_.Messages("WARN"), std::vector<std::string>{"error reading sample: EOF"});
}

TEST_F(IntakeTest, BlockedSamplingDropsEverySample) {
  // With sampling disabled, samples are dropped before both the callback and the queue.
  settings_.disable_sampling = true;
  std::atomic<int> called{0};
  callback_ = [&](const QuerySampleRef&) { ++called; };
  StartLink();
  SnifferClient client(Path(), {.bytes = GobFixture("samples.gob")});
  ASSERT_TRUE(ended_.WaitFor(1));
  EXPECT_EQ(queue_->size(), 0u);
  EXPECT_EQ(called, 0);
  // The dynamic switch lets them through again.
  settings_.dyn_sample_text->Set(true);
  SnifferClient again(Path(), {.bytes = GobFixture("samples.gob")});
  ASSERT_TRUE(ended_.WaitFor(2));
  EXPECT_EQ(queue_->size(), 6u);
}

TEST_F(IntakeTest, BlockingModeWaitsForRoomAndLosesNothing) {
  StartLink(/*blocking=*/true, /*capacity=*/2);
  SnifferClient client(Path(), {.bytes = GobFixture("plans.gob")});
  std::vector<std::string> got;
  for (std::size_t i = 0; i < Lines(GobFixture("plans.json")).size(); ++i) {
    auto s = queue_->recv_for(20s);
    ASSERT_TRUE(s);
    got.push_back(apiclient::ToJSON(**s));
  }
  EXPECT_EQ(got, Lines(GobFixture("plans.json")));
  ASSERT_TRUE(ended_.WaitFor(1));
  EXPECT_EQ(logs_.Messages("WARN"), std::vector<std::string>{"error reading sample: EOF"});
}

// Runs the intake on an in-memory stream, with no link and no callback, to check the byte budget
// of queued samples.
TEST(IntakeBudgetTest, SamplesBeyondTheByteBudgetAreLostUntilHeldOnesAreGone) {
  pd::testing::LogCapture logs;
  QuerySampleSettings settings;
  QuerySampleCh queue(kQuerySamplesCapacity);
  int64_t id = 0;
  // Writes the type definitions and sets id for the samples built below.
  const std::string prelude = pd::testing::TypePrelude(&id);
  // Each big text is 3 << 20 = 3,145,728 bytes.
  const std::string big(3 << 20, 't');
  auto collect = [&](const std::string& stream) {
    gob::MemorySource source(stream);
    CollectQuerySamples(source, queue, false, nullptr, settings);
  };
  // Two big samples fit, the third would pass the budget and is lost, a small one still fits.
  collect(prelude + pd::testing::GobSample(id, "1", big) + pd::testing::GobSample(id, "2", big) +
          pd::testing::GobSample(id, "3", big) + pd::testing::GobSample(id, "4", "SELECT 1"));
  std::vector<std::string> databases;
  while (auto s = queue.try_recv()) databases.push_back((*s)->Database);
  // Samples 1, 2 and 4 were queued; the third would have passed the budget and counts as the one
  // discarded, reported when sample 4 was queued.
  EXPECT_EQ(databases, (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_EQ(logs.Messages("WARN"),
            (std::vector<std::string>{"collectQuerySamples: cannot queue sample",
                                      "error reading sample: EOF"}));
  EXPECT_EQ(logs.Messages("INFO"),
            std::vector<std::string>{"collectQuerySamples: queued sample successfully after "
                                     "discarding 1"});
  // The samples taken from the queue are gone: their bytes no longer count.
  collect(prelude + pd::testing::GobSample(id, "5", big) + pd::testing::GobSample(id, "6", big));
  EXPECT_EQ(queue.size(), 2u);
}

}  // namespace
}  // namespace pd::metricagent
