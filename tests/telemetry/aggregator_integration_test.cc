// The sender against real loopback sockets: a Unix stream listener that goes away and comes back,
// UDP with and without a listener, and the walk over an address list.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/process.h"
#include "host/log_capture.h"
#include "support/support.h"
#include "telemetry/aggregator.h"
#include "telemetry/aggregator_client.h"
#include "telemetry/listeners.h"

namespace pd::aggregator {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using telemetry::Observation;
using telemetry::Sample;
using telemetry::Specimen;
using testpeer::UdpListener;
using testpeer::UnixListener;

Sample Gauges(uint64_t host, ts::Ts second, std::vector<std::pair<std::string, double>> points) {
  Sample s{.Host = host, .Timestamp = second, .Points = {}};
  for (auto& [name, value] : points) s.Points[name] = Specimen{name, value, telemetry::kGauge};
  return s;
}

std::string Hex(const std::string& bytes) {
  return crypto::HexEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Passes every call to a real client and reports each write's (or batch's) outcome, so a test can
// tell when the sender has dealt with a sample; notes the size of every batch.
class ObservedClient final : public Client {
 public:
  ObservedClient(std::unique_ptr<Client> inner, Chan<bool>& outcomes)
      : inner_(std::move(inner)), outcomes_(outcomes) {}
  std::string Addr() const override { return inner_->Addr(); }
  void Close() override { inner_->Close(); }
  bool IsPacketOriented() const override { return inner_->IsPacketOriented(); }
  void Reset() override { inner_->Reset(); }
  Result<std::size_t> Write(std::string_view data) override {
    auto r = inner_->Write(data);
    outcomes_.send(r.ok());
    return r;
  }
  BatchResult WriteBatch(std::span<const std::string_view> messages) override {
    batches.push_back(messages.size());
    BatchResult r = inner_->WriteBatch(messages);
    outcomes_.send(r.whole == messages.size());
    return r;
  }
  std::vector<std::size_t> batches;  // read once the sender is done

 private:
  std::unique_ptr<Client> inner_;
  Chan<bool>& outcomes_;
};

// A Unix listener and an observed client pointed at it, with the queue a sender reads.
struct ObservedStream {
  testing::TempDir dir;
  const std::string path = dir / "ipc.sock";
  UnixListener listener{path};
  Chan<bool> outcomes{10};
  ObservedClient client{[this] {
                          auto c = NewClient("unix", path);  // a Unix client is always made
                          return std::move(*c);
                        }(),
                        outcomes};
  Chan<Sample> samples{400};
};

TEST(StreamSender, CountsTheFailedWriteResetsAndReconnects) {
  ObservedStream s;

  ::testing::internal::CaptureStderr();
  std::thread sender(
      [&] { SendGobsToAggregator(s.client, {.agent_name = "pd-redis-metrics"}, s.samples); });

  ASSERT_TRUE(s.samples.send(Gauges(9, 1700000000, {{"one", 1}})));
  EXPECT_EQ(s.outcomes.recv_for(10s), true);
  auto first = s.listener.ReadMessage();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0],
            (Observation{9, "agents.pd_redis_metrics.metrics_sent.count", 1, 'c', 1700000000, 0}));
  EXPECT_EQ((*first)[1], (Observation{9, "one", 1, 'g', 1700000000, 0}));

  s.listener.Stop();
  ASSERT_TRUE(s.samples.send(Gauges(9, 1700000001, {{"two", 2}})));
  EXPECT_EQ(s.outcomes.recv_for(10s), false);

  s.listener.Start();
  ASSERT_TRUE(s.samples.send(Gauges(9, 1700000002, {{"three", 3}})));
  EXPECT_EQ(s.outcomes.recv_for(10s), true);
  auto third = s.listener.ReadMessage();
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ(third->size(), 2u);
  EXPECT_EQ((*third)[1], (Observation{9, "three", 3, 'g', 1700000002, 0}));

  s.samples.close();
  sender.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(
      log.find("sendGobsToAggregatorStream(" + s.path + ") (exiting): cntMetrics=6  cntBytes="),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("cntWrites=3  cntWriteErrors=1 (last error: write unix " + s.path +
                     ": broken pipe)"),
            std::string::npos)
      << log;
}

// A listening Unix socket that accepts only when asked; closing it wakes whoever waits on it.
class SilentListener {
 public:
  SilentListener(const std::string& path, int backlog) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, backlog) != 0) {
      throw std::runtime_error("silent listener: bind failed on " + path);
    }
  }
  ~SilentListener() { Close(); }
  // The next connection (-1 once closed).
  int Accept() { return ::accept4(fd_.load(), nullptr, nullptr, SOCK_CLOEXEC); }
  // May run while another thread waits in Accept.
  void Close() {
    if (const int fd = fd_.exchange(-1); fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);  // wakes an Accept
      ::close(fd);
    }
  }

 private:
  std::atomic<int> fd_{-1};
};

// The writes' outcome, or a failure when they were still blocked after a generous wait (then the
// listener is closed, which ends them).
std::vector<Result<std::size_t>> WithinPatience(
    SilentListener& listener, std::function<std::vector<Result<std::size_t>>()> writes) {
  auto done = std::async(std::launch::async, std::move(writes));
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the client is still blocked";
    listener.Close();
  }
  return done.get();
}

TEST(UnixClient, AFullAcceptQueueAndAStalledReaderFailWithinTheirDeadlines) {
  const UnixDeadlines fast{milliseconds(50), milliseconds(50)};
  testing::TempDir dir;
  {
    SilentListener full(dir / "full.sock", 0);  // one connection waits, the next finds it full
    auto first = NewClient("unix", dir / "full.sock", fast);
    auto second = NewClient("unix", dir / "full.sock", fast);
    auto outcomes = WithinPatience(full, [&] {
      std::vector<Result<std::size_t>> out;
      out.push_back((*first)->Write("a"));
      out.push_back((*second)->Write("b"));
      return out;
    });
    EXPECT_TRUE(outcomes[0].ok());
    ASSERT_FALSE(outcomes[1].ok());
    EXPECT_EQ(outcomes[1].error().message(), "UnixClient.Write: cannot connect");
    ASSERT_NE(outcomes[1].error().cause(), nullptr);
    EXPECT_EQ(outcomes[1].error().cause()->message(),
              "dial unix " + (dir / "full.sock") + ": i/o timeout");
  }
  {
    SilentListener stalled(dir / "stalled.sock", 8);  // accepted by the kernel, never read
    auto client = NewClient("unix", dir / "stalled.sock", fast);
    const std::string big(8 << 20, 'x');
    auto outcomes = WithinPatience(stalled, [&] {
      std::vector<Result<std::size_t>> out;
      out.push_back((*client)->Write(big));
      out.push_back((*client)->Write("after"));  // on a fresh connection
      return out;
    });
    ASSERT_FALSE(outcomes[0].ok());
    EXPECT_EQ(outcomes[0].error().message(),
              "write unix " + (dir / "stalled.sock") + ": i/o timeout");
    EXPECT_EQ(outcomes[0].error().kind(), ErrorKind::kTimeout);
    EXPECT_TRUE(outcomes[1].ok());
  }
}

// Takes `chunk` bytes every `pause`, as an aggregator that has fallen behind: every send makes
// some progress, yet a big message would take minutes.
class TricklingReader {
 public:
  TricklingReader(const std::string& path, std::size_t chunk, milliseconds pause)
      : listener_(path, 8) {
    thread_ = std::thread([this, chunk, pause] {
      const int fd = listener_.Accept();
      std::vector<char> buf(chunk);
      while (!stop_.load() && ::read(fd, buf.data(), buf.size()) > 0) {
        std::this_thread::sleep_for(pause);
      }
      ::close(fd);
    });
  }
  ~TricklingReader() {
    stop_ = true;
    listener_.Close();
    thread_.join();
  }

 private:
  SilentListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(UnixClient, TheWriteDeadlineBoundsAWholeMessageNotEachSend) {
  testing::TempDir dir;
  TricklingReader reader(dir / "slow.sock", 1024, 20ms);
  auto client = NewClient("unix", dir / "slow.sock", {milliseconds(1000), milliseconds(200)});
  ASSERT_TRUE(client.ok());
  const std::string big(8 << 20, 'x');
  auto done = std::async(std::launch::async, [&] { return (*client)->Write(big); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready)
      << "the write still runs: the deadline restarts with every send";
  Result<std::size_t> r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(r.error().message(), "write unix " + (dir / "slow.sock") + ": i/o timeout");
}

// The kernel wakes a writer blocked on a Unix stream socket only once the reader has drained most
// of its buffer (about 190 KiB here), which a reader of 40 KiB a second does every 5 s or so; it
// frees a chunk of the buffer much sooner. Each message must go out within its deadline all the
// same, so that a slow aggregator holds the sender back in place of losing messages.
TEST(UnixClient, AReaderTakingAChunkNowAndThenMovesEveryMessageOnWithinItsDeadline) {
  testing::TempDir dir;
  TricklingReader reader(dir / "slow.sock", 4096, 100ms);
  auto client = NewClient("unix", dir / "slow.sock", {milliseconds(1000), milliseconds(3000)});
  ASSERT_TRUE(client.ok());
  const std::string message(7735, 'm');
  const std::vector<std::string_view> messages(48, message);  // twice the socket buffer or so
  auto done = std::async(std::launch::async, [&] { return (*client)->WriteBatch(messages); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  Client::BatchResult r = done.get();
  EXPECT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.whole, messages.size());
}

TEST(StreamSender, SamplesQueuedTogetherGoInOneBatchEachItsOwnMessage) {
  ObservedStream s;
  for (ts::Ts second : {1700000000u, 1700000001u, 1700000002u}) {
    ASSERT_TRUE(s.samples.send(Gauges(9, second, {{"v", second}})));
  }
  s.samples.close();
  testing::LogCapture log;
  SendGobsToAggregator(s.client, {}, s.samples);
  EXPECT_EQ(s.client.batches, std::vector<std::size_t>{3});
  for (ts::Ts second : {1700000000u, 1700000001u, 1700000002u}) {
    auto message = s.listener.ReadMessage();
    ASSERT_TRUE(message.has_value());
    ASSERT_EQ(message->size(), 1u);
    EXPECT_EQ((*message)[0], (Observation{9, "v", double(second), 'g', second, 0}));
  }
  bool reported = false;
  for (const std::string& line : log.Messages("INFO")) {
    reported |= line.find("cntMetrics=3  cntBytes=") != std::string::npos &&
                line.find("cntWrites=3  cntWriteErrors=0") != std::string::npos;
  }
  EXPECT_TRUE(reported) << "each message counts as one write";
}

TEST(StreamSender, WholeSampleInOneMessage) {
  testing::TempDir dir;
  const std::string path = dir / "ipc.sock";
  UnixListener listener(path);
  auto client = NewClient("unix", path);
  ASSERT_TRUE(client.ok());
  Chan<Sample> samples(400);
  ASSERT_TRUE(samples.send(Gauges(0x0102030405060708, 1700000000, {{"ab", 1.5}})));
  samples.close();
  SendGobsToAggregator(**client, {}, samples);
  ASSERT_TRUE(listener.ReadMessage().has_value());
  EXPECT_EQ(Hex(listener.raw()), "001c000101020304050607086553f1003ff800000000000067026162");
}

TEST(StreamSender, RefusesANameTooLongAndSendsTheRest) {
  testing::TempDir dir;
  const std::string path = dir / "ipc.sock";
  UnixListener listener(path);
  auto client = NewClient("unix", path);
  ASSERT_TRUE(client.ok());
  const std::string long_name = "n" + std::string(299, 'x');
  Chan<Sample> samples(400);
  ASSERT_TRUE(samples.send(Gauges(4, 1700000000, {{"a", 1}, {long_name, 2}, {"z", 3}})));
  samples.close();
  ::testing::internal::CaptureStderr();
  SendGobsToAggregator(**client, {}, samples);
  std::string log = ::testing::internal::GetCapturedStderr();
  auto first = listener.ReadMessage();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<Observation>{{4, "a", 1, 'g', 1700000000, 0}}));
  auto second = listener.ReadMessage();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (std::vector<Observation>{{4, "z", 3, 'g', 1700000000, 0}}));
  EXPECT_NE(log.find("cntMetrics=2  cntBytes=54  cntWrites=2  cntWriteErrors=0 (last error: "
                     "metric name of 300 bytes is longer than 255: nxxx"),
            std::string::npos)
      << log;
}

std::vector<std::string> FixtureLines(const std::string& name) {
  std::ifstream in(std::string(PD_SOURCE_DIR) + "/tests/fixtures/telemetry/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PacketSender, PastSecondsGoAtOnceSixteenTwentyByteNamesPerDatagram) {
  UdpListener listener;
  auto client = NewClient("udp", listener.addr());
  ASSERT_TRUE(client.ok());
  Sample s{.Host = 7, .Timestamp = 1700000001, .Points = {}};
  for (int i = 0; i < 17; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "metric.name.%08d", i);
    s.Points[name] = Specimen{name, double(i), telemetry::kCount};
  }
  Chan<Sample> samples(400);
  ASSERT_TRUE(samples.send(s));
  samples.close();
  SendGobsToAggregator(**client, {}, samples);
  std::vector<std::string> golden = FixtureLines("datagrams_16x20.hex");
  ASSERT_EQ(golden.size(), 2u);
  auto d1 = listener.Recv();
  auto d2 = listener.Recv();
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(Hex(*d1), golden[0]);
  EXPECT_EQ(Hex(*d2), golden[1]);
}

// The pacer holds the samples of the current second while the wall clock stands at its start (no
// pace tick sends before 29 ms into the second) and lets them go, in order, once the clock has
// passed the pacing window.
TEST(PacketSender, CurrentSecondSamplesWaitForThePacerAndArriveInOrder) {
  UdpListener listener;
  auto client = NewClient("udp", listener.addr());
  ASSERT_TRUE(client.ok());
  const ts::Ts second = 1700000000;
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(second));
  std::atomic<int64_t> wall_ns{std::chrono::nanoseconds(start.time_since_epoch() + 10ms).count()};
  SenderOptions opts;
  opts.wall_clock = [&] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(wall_ns.load())));
  };
  Chan<Sample> samples(400);
  for (uint64_t id = 1; id <= 20; ++id) {
    ASSERT_TRUE(samples.send(Gauges(id, second, {{"x", double(id)}})));
  }
  std::thread sender([&] { SendGobsToAggregator(**client, opts, samples); });
  // Nothing may leave while the clock stands still: a short wait whose timeout is the outcome.
  EXPECT_EQ(listener.Recv(300ms), std::nullopt) << "a sample of the current second left unpaced";
  wall_ns = std::chrono::nanoseconds(start.time_since_epoch() + 800ms).count();
  for (uint64_t id = 1; id <= 20; ++id) {
    auto d = listener.Recv();
    ASSERT_TRUE(d.has_value()) << "sample " << id;
    auto obs = DecodeBinaryMessage(*d);
    ASSERT_TRUE(obs.ok());
    ASSERT_EQ(obs->size(), 1u);
    EXPECT_EQ(obs->front().Host, id);
  }
  samples.close();
  sender.join();
}

// Every period the sender logs its counters and starts them again from zero, so each metric is
// counted in exactly one report line.
TEST(PacketSender, ReportsEveryPeriodAndResetsItsCounters) {
  UdpListener listener;
  auto client = NewClient("udp", listener.addr());
  ASSERT_TRUE(client.ok());
  pd::testing::LogCapture log;
  SenderOptions opts;
  opts.report_period = 20ms;
  Chan<Sample> samples(400);
  std::thread sender([&] { SendGobsToAggregator(**client, opts, samples); });
  const std::string periodic =
      "sendGobsToAggregatorPacket(" + (*client)->Addr() + "): cntMetrics=2 ";
  ASSERT_TRUE(samples.send(Gauges(1, 1000, {{"a", 1}, {"b", 2}})));
  bool reported = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !reported && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    reported = pd::testing::ReadFile(log.path()).find(periodic) != std::string::npos;
  }
  EXPECT_TRUE(reported) << "no periodic report of the first sample within 10 s";
  ASSERT_TRUE(samples.send(Gauges(1, 1001, {{"a", 1}, {"b", 2}, {"c", 3}})));
  samples.close();
  sender.join();

  const std::string text = pd::testing::ReadFile(log.path());
  int lines = 0, exiting = 0;
  uint64_t counted = 0;
  const std::regex line(R"(sendGobsToAggregatorPacket\(\S+\)( \(exiting\))?: cntMetrics=(\d+) )");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    ++lines;
    exiting += (*it)[1].matched ? 1 : 0;
    counted += std::stoull((*it)[2].str());
  }
  EXPECT_GE(lines, 2);
  EXPECT_EQ(exiting, 1);
  EXPECT_EQ(counted, 5u) << "a metric was counted in more than one report:\n" << text;
}

TEST(PacketSender, NobodyListeningLosesDatagramsSilently) {
  int port = 0;
  {
    UdpListener gone;
    port = gone.port();
  }
  auto client = NewClient("auto", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(client.ok());
  Chan<Sample> samples(400);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(samples.send(Gauges(1, 1000, {{"a", 1}, {"b", 2}})));
  samples.close();
  ::testing::internal::CaptureStderr();
  SendGobsToAggregator(**client, {}, samples);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("sendGobsToAggregatorPacket(127.0.0.1:" + std::to_string(port) +
                     ") (exiting): cntMetrics=6  cntBytes=114  cntWrites=3  cntWriteErrors=0 "
                     "(last error: <nil>)"),
            std::string::npos)
      << log;
}

TEST(TextSender, DatagramsCutAt508Bytes) {
  UdpListener listener;
  auto client = NewClient("udp", listener.addr());
  ASSERT_TRUE(client.ok());
  // Lines of 66 bytes: after eight the buffer holds 8 * 66 + 7 = 535 bytes, past 508.
  Sample s{.Host = 5, .Timestamp = 1, .Points = {}};
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) {
    std::string name = "m" + std::string(57, 'x') + std::to_string(100 + i).substr(1);
    ASSERT_EQ(name.size(), 60u);
    s.Points[name] = Specimen{name, 1, telemetry::kGauge};
    lines.push_back("5 " + name + " 1 g");
  }
  Chan<Sample> samples(400);
  ASSERT_TRUE(samples.send(s));
  samples.close();
  ASSERT_TRUE(SendToAggregator(**client, {}, samples).ok());
  std::string first, second;
  for (int i = 0; i < 8; ++i) first += (i ? "\n" : "") + lines[static_cast<std::size_t>(i)];
  second = lines[8] + "\n" + lines[9] + "\n";
  EXPECT_EQ(listener.Recv(), first);
  EXPECT_EQ(listener.Recv(), second);
}

class RecordingCheckin final : public CheckinState {
 public:
  void Exit() override { exits += 1; }
  int exits = 0;
};

struct WalkRun {
  std::string log;
  std::vector<int> exited;
  std::vector<std::string> checkins;
  int checkin_exits = 0;
  std::optional<int> exit_status;
};

// Runs the whole task over `walk` with the samples given, the queue closed behind them.
WalkRun RunWalk(const WalkOptions& walk, std::vector<Sample> input) {
  Chan<Sample> samples(400);
  for (Sample& s : input) EXPECT_TRUE(samples.send(std::move(s)));
  samples.close();
  Chan<int> exited(4);
  WalkRun run;
  auto checkin = std::make_shared<RecordingCheckin>();
  auto start = [&](const std::string& name) {
    run.checkins.push_back(name);
    return checkin;
  };
  ExitFunc previous = SetExitFunc([](int) {});
  ::testing::internal::CaptureStderr();
  try {
    RunSender(walk, {.agent_name = "pd-redis-metrics"}, samples, exited, start);
  } catch (const ExitCalled& e) {
    run.exit_status = e.status();
  }
  run.log = ::testing::internal::GetCapturedStderr();
  SetExitFunc(previous);
  exited.close();
  while (auto v = exited.recv()) run.exited.push_back(*v);
  run.checkin_exits = checkin->exits;
  return run;
}

WalkOptions QuickWalk(std::vector<std::string> uris, bool binary) {
  return {.uris = std::move(uris),
          .binary = binary,
          .retry_delay = milliseconds(5),
          .budget = milliseconds(40)};
}

TEST(RunSender, SkipsAnUnreachableSocketAfterTheBudgetAndUsesUDP) {
  testing::TempDir dir;
  UdpListener listener;
  const std::string missing = dir / "absent.sock";
  WalkRun run = RunWalk(QuickWalk({missing, listener.addr()}, true), {Gauges(3, 1000, {{"a", 1}})});
  EXPECT_NE(
      run.log.find("Ignoring aggregator URI " + missing + ": UnixClient.Write: cannot connect"),
      std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("Using aggregator URI " + listener.addr()), std::string::npos);
  EXPECT_EQ(run.exited, std::vector<int>{1});
  EXPECT_EQ(run.checkins, std::vector<std::string>{"aggregator.SendToAggregator"});
  EXPECT_EQ(run.checkin_exits, 1);
  EXPECT_EQ(listener.Recv(), "");  // the probe
  auto d = listener.Recv();
  ASSERT_TRUE(d.has_value());
  auto obs = DecodeBinaryMessage(*d);
  ASSERT_TRUE(obs.ok());
  EXPECT_EQ(obs->size(), 2u);
}

// Once the walk's budget is spent, every further address gets one try. The first address spends
// the budget: its accept queue is full, so its one probe waits out the connect deadline. The retry
// delay is far longer than the test's limit: the walk reaches the listener in time only if no later
// address was tried again.
TEST(RunSender, OnceTheBudgetIsSpentEachAddressGetsOneTry) {
  testing::TempDir dir;
  const std::string full_path = dir / "full.sock";
  SilentListener full(full_path, 0);
  auto waiting = NewClient("unix", full_path);
  ASSERT_TRUE(waiting.ok());
  ASSERT_TRUE((*waiting)->Write("a").ok());  // the one connection the queue holds
  UdpListener listener;
  WalkOptions walk{.uris = {full_path, dir / "b.sock", dir / "c.sock", listener.addr()},
                   .binary = true,
                   .retry_delay = std::chrono::minutes(10),
                   .budget = milliseconds(100)};
  auto done = std::make_shared<Chan<WalkRun>>(1);
  // Detached: on the fault it sleeps for the retry delay, long after the test has failed.
  std::thread([walk, done] { done->send(RunWalk(walk, {Gauges(3, 1000, {{"a", 1}})})); }).detach();
  std::optional<WalkRun> run = done->recv_for(20s);
  ASSERT_TRUE(run.has_value()) << "an address was tried again after the budget was spent";
  for (const std::string& path : {full_path, dir / "b.sock", dir / "c.sock"}) {
    EXPECT_NE(run->log.find("Ignoring aggregator URI " + path), std::string::npos) << run->log;
  }
  EXPECT_NE(run->log.find("Using aggregator URI " + listener.addr()), std::string::npos);
  EXPECT_EQ(run->exited, std::vector<int>{1});
}

TEST(RunSender, TextOverAUnixSocketMovesOnToTheNextAddress) {
  testing::TempDir dir;
  const std::string path = dir / "ipc.sock";
  UnixListener unix_listener(path);
  UdpListener listener;
  WalkRun run = RunWalk(QuickWalk({path, listener.addr()}, false), {Gauges(0, 1000, {{"a", 1}})});
  EXPECT_NE(run.log.find("plain over unix socket not yet supported"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("Using aggregator URI " + path), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Using aggregator URI " + listener.addr()), std::string::npos);
  EXPECT_EQ(listener.Recv(), "");  // the probe
  EXPECT_EQ(listener.Recv(), "a 1 g\nagents.pd_redis_metrics.metrics_sent.count 1 c\n");
  EXPECT_EQ(run.exited, std::vector<int>{1});
}

TEST(RunSender, NoUsableAddressIsFatal) {
  testing::TempDir dir;
  WalkRun run = RunWalk(QuickWalk({dir / "absent.sock", "no-port-here"}, true), {});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_NE(run.log.find("[FATAL]"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("No valid aggregator URIs"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Ignoring aggregator URI no-port-here: address no-port-here: missing "
                         "port in address"),
            std::string::npos)
      << run.log;
  EXPECT_TRUE(run.exited.empty());
  EXPECT_EQ(run.checkin_exits, 1);
}

}  // namespace
}  // namespace pd::aggregator
