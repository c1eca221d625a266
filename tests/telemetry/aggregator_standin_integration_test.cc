// The sender talking to the local aggregator stand-in (tools/aggregator_standin.cc) as the demo
// and the end-to-end tests use it: binary over the Unix socket, binary and text over UDP.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "support/support.h"
#include "telemetry/aggregator.h"

namespace pd::aggregator {
namespace {

using std::chrono::milliseconds;
using telemetry::Sample;
using telemetry::Specimen;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls `path` until `done` holds for its text; the stand-in writes asynchronously to us.
std::string WaitForFile(const std::string& path,
                        const std::function<bool(const std::string&)>& done) {
  // After ten seconds the last text read is returned even if `done` never held, so the caller's
  // assertions report what arrived.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = testing::ReadFile(path);
    if (done(text)) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return text;
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_.emplace(testing::ChildProcess::Options{
        .argv = {std::string(PD_BINARY_DIR) + "/aggregator-standin", "--unix", socket_, "--udp",
                 "127.0.0.1:0", "--out", out_},
        .extra_env = {},
        .log_path = log_,
        .stdin_path = ""});
    // Waiting for a trailing newline keeps a half-written address line from being parsed.
    std::string log = WaitForFile(log_, [](const std::string& t) {
      return t.find("listening udp ") != std::string::npos && t.back() == '\n';
    });
    std::size_t at = log.find("listening udp ");
    ASSERT_NE(at, std::string::npos) << log;
    udp_ = log.substr(at + 14, log.find('\n', at) - at - 14);
  }

  void Send(const std::string& uri, bool binary, std::vector<Sample> input) {
    Chan<Sample> samples(400);
    for (Sample& s : input) ASSERT_TRUE(samples.send(std::move(s)));
    samples.close();
    Chan<int> exited(1);
    RunSender({.uris = {uri},
               .binary = binary,
               .retry_delay = milliseconds(5),
               .budget = milliseconds(2000)},
              {.agent_name = "pd-redis-metrics"}, samples, exited);
    // RunSender has already returned, so the value must be queued by now; try_recv does not wait
    // for it.
    EXPECT_EQ(exited.try_recv(), 1);
  }

  std::vector<std::string> Output(std::size_t lines) {
    // `lines` is a minimum, so the wait ends once at least that many lines are in the file.
    return Lines(WaitForFile(out_, [&](const std::string& t) { return Lines(t).size() >= lines; }));
  }

  // The paths below are built from dir_, so it must stay declared before them.
  testing::TempDir dir_;
  std::string socket_ = dir_ / "ipc.gob";
  std::string out_ = dir_ / "observations.txt";
  std::string log_ = dir_ / "standin.log";
  std::string udp_;
  // Held in an optional so the child starts in SetUp, once every path above is set.
  std::optional<testing::ChildProcess> standin_;
};

Sample Sample1(uint64_t host) {
  Sample s{.Host = host, .Timestamp = 1700000000, .Points = {}};
  s.Points["redis.status.connected_clients"] = {"redis.status.connected_clients", 3, 'g'};
  // The expected output prints 1e21 as its full integer digits.
  s.Points["redis.status.total_commands_processed"] = {"redis.status.total_commands_processed",
                                                       1e21, 'd'};
  s.Points["redis.latency"] = {"redis.latency", 2500, 't'};
  return s;
}

TEST_F(StandinTest, BinaryOverTheUnixSocket) {
  Send(socket_, true, {Sample1(42)});
  EXPECT_EQ(Output(4),
            (std::vector<std::string>{
                "via=unix host=42 ts=1700000000 name=agents.pd_redis_metrics.metrics_sent.count "
                "value=3 kind=c",
                "via=unix host=42 ts=1700000000 name=redis.latency value=2500 kind=t",
                "via=unix host=42 ts=1700000000 name=redis.status.connected_clients value=3 kind=g",
                "via=unix host=42 ts=1700000000 name=redis.status.total_commands_processed "
                "value=1000000000000000000000 kind=d"}));
}

TEST_F(StandinTest, BinaryAndTextOverUDP) {
  Send(udp_, true, {Sample1(7)});
  Send(udp_, false, {Sample1(0)});
  // Each send yields four lines: the three points plus the metrics_sent counter.
  std::vector<std::string> out = Output(8);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[1], "via=udp host=7 ts=1700000000 name=redis.latency value=2500 kind=t");
  EXPECT_EQ(out[5], "via=udp-text host=0 ts=- name=redis.latency value=2500 kind=t");
  EXPECT_EQ(out[7],
            "via=udp-text host=0 ts=- name=redis.status.total_commands_processed "
            "value=1000000000000000000000 kind=d");
}

}  // namespace
}  // namespace pd::aggregator
