/*
 * Unit tests of INFO parsing and of StatusSampler's handling of one reply per cycle. ParseInfo and
 * a reused InfoParser are checked to turn INFO text into prefixed metrics, with malformed lines
 * dropped and logged. StatusSampler is fed hand-built replies through Record, using a clock fixed
 * at second 5000 and a detector that records its inputs. The tests check the samples, restart
 * events, fault events, throughput and check-in status it produces. The event queues hold one
 * item, so filling them beforehand makes a send fail.
 */
#include "redisagent/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/log_capture.h"
#include "resp/reader.h"
#include "resp/reply.h"
#include "sched/checkin.h"

namespace pd::redisagent {
namespace {

using telemetry::kCount;
using telemetry::kCounter;
using telemetry::kGauge;
using telemetry::Specimen;
using Points = std::map<std::string, Specimen>;

// Builds an expected point map from short names. Each key and each Specimen name carry the same
// "redis.status." prefix.
Points Metrics(std::initializer_list<std::tuple<std::string, double, uint8_t>> list) {
  Points points;
  for (const auto& [name, value, kind] : list) {
    points["redis.status." + name] = Specimen{"redis.status." + name, value, kind};
  }
  return points;
}

TEST(ParseInfo, LinesToMetrics) {
  struct Case {
    std::string info;
    Points want;
    // Cases that give no uptime line expect the default of 0.
    int64_t uptime = 0;
  };
  // Each case is parsed with the clock at 5000. Headers, blank lines, non-numeric text and
  // colonless lines give nothing. An unparsable uptime still yields a 0 point. rdb_last_save_time
  // becomes an age: 5000 - 1000 = 4000, and an unreadable value counts as 0, giving 5000. For
  // cmdstat lines, only calls and usec are kept, as .tput and .time_us. A repeated name keeps its
  // last value.
  const Case cases[] = {
      {"# Server\r\nredis_version:7.0.15\r\n\r\nnocolon\r\n", {}},
      {"connected_clients:3\r\nused_cpu_sys:1.5",
       Metrics({{"connected_clients", 3, kGauge}, {"used_cpu_sys", 1.5, kCounter}})},
      {"uptime_in_seconds:500\r\n", Metrics({{"uptime_in_seconds", 500, kCounter}}), 500},
      {"uptime_in_seconds:5x\r\n", Metrics({{"uptime_in_seconds", 0, kCounter}}), 0},
      {"rdb_last_save_time:1000", Metrics({{"rdb_secs_since_last_save", 4000, kGauge}})},
      {"rdb_last_save_time:soon", Metrics({{"rdb_secs_since_last_save", 5000, kGauge}})},
      // A value no clock can show must not overflow the age (UndefinedBehaviorSanitizer).
      {"rdb_last_save_time:-9223372036854775808",
       Metrics({{"rdb_secs_since_last_save", 5000 + 9223372036854775808.0, kGauge}})},
      {"used_memory:abc\r\nblocked_clients:1", Metrics({{"blocked_clients", 1, kGauge}})},
      {"cmdstat_get:calls=10,usec=20,usec_per_call=2.00",
       Metrics({{"com_get.tput", 10, kCounter}, {"com_get.time_us", 20, kCounter}})},
      {"cmdstat_config|get:calls=1,usec=5,usec_per_call=5.00,rejected_calls=0,failed_calls=0",
       Metrics({{"com_config|get.tput", 1, kCounter}, {"com_config|get.time_us", 5, kCounter}})},
      // The split is at the first colon: the rest belongs to the value.
      {"cmdstat_x:calls=1,usec=2:3",
       Metrics({{"com_x.tput", 1, kCounter}, {"com_x.time_us", 2, kCounter}})},
      {"cmdstat_get:calls=x\r\ncmdstat_set:calls=1\r\ncmdstat_del:cals=1,usec=2\r\n"
       "cmdstat_ttl:calls=99999999999999999999,usec=1\r\ncmdsta_get:calls=1,usec=1",
       {}},
      {"connected_clients:1\r\nconnected_clients:2", Metrics({{"connected_clients", 2, kGauge}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    InfoMetrics m = ParseInfo(c.info, 5000);
    EXPECT_EQ(m.points, c.want);
    EXPECT_EQ(m.uptime, c.uptime);
  }
}

// Each dropped line gives one DEBUG message, in input order, naming the variable and the reason it
// was dropped.
TEST(ParseInfo, LinesLeftOutAreLoggedAtDebugLevel) {
  testing::LogCapture log;
  ParseInfo(
      "used_memory:abc\r\ncmdstat_get:calls=x\r\ncmdstat_set:calls=1\r\n"
      "cmdstat_del:cals=1,usec=2\r\ncmdstat_ttl:calls=99999999999999999999,usec=1",
      0);
  EXPECT_EQ(log.Messages("DEBUG"),
            (std::vector<std::string>{
                "variable used_memory parsing \"abc\": invalid syntax",
                "variable cmdstat_get expected integer",
                "variable cmdstat_set unexpected EOF",
                "variable cmdstat_del input does not match format",
                "variable cmdstat_ttl integer overflow on token 99999999999999999999",
            }));
}

// Decodes a single RESP reply recorded from a real INFO ALL and returns its text. On any failure
// it returns an empty string, which the caller's ASSERT_FALSE(info.empty()) turns into a stop.
std::string CapturedInfoAll() {
  std::ifstream in(std::string(PD_SOURCE_DIR) + "/bench/data/redis_info_all.resp",
                   std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  redis::Reader reader;
  reader.Feed(bytes.str());
  redis::Response response;
  EXPECT_EQ(reader.Read(response.reply), redis::Reader::State::kReply);
  Result<std::string> text = redis::String(response);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

TEST(ParseInfo, CapturedInfoAllGivesTheWhitelistAndEveryCommand) {
  const std::string info = CapturedInfoAll();
  ASSERT_FALSE(info.empty());
  size_t commands = 0;
  // Counts command lines by their leading CRLF, so each cmdstat line that follows another line is
  // counted once.
  for (size_t at = info.find("\r\ncmdstat_"); at != std::string::npos;
       at = info.find("\r\ncmdstat_", at + 1)) {
    commands++;
  }
  ASSERT_GT(commands, 0u);
  InfoMetrics m = ParseInfo(info, 2000000000);
  size_t tput = 0, time_us = 0;
  for (const auto& [name, s] : m.points) {
    EXPECT_EQ(name, s.Name);
    tput += name.ends_with(".tput");
    time_us += name.ends_with(".time_us");
  }
  // Every command gives exactly one throughput and one time point.
  EXPECT_EQ(tput, commands);
  EXPECT_EQ(time_us, commands);
  EXPECT_EQ(m.uptime, 96);
  EXPECT_TRUE(m.points.contains("redis.status.total_commands_processed"));
  EXPECT_TRUE(m.points.contains("redis.status.rdb_secs_since_last_save"));
  // The last save time is replaced by its age, and the version string is not numeric, so neither
  // appears under its own name.
  EXPECT_FALSE(m.points.contains("redis.status.rdb_last_save_time"));
  EXPECT_FALSE(m.points.contains("redis.status.redis_version"));
}

// The names kept from one reply to the next must never show through: a reused parser gives, for
// each reply of a changing sequence, what a fresh one gives.
TEST(InfoParser, ReusedGivesWhatAFreshParserGives) {
  const std::string replies[] = {
      CapturedInfoAll(),
      "uptime_in_seconds:7\r\ncmdstat_get:calls=1,usec=2\r\nused_memory:10",
      "cmdstat_get:calls=x\r\nused_memory:abc\r\ncmdstat_set:calls=3,usec=4",
      "",
      CapturedInfoAll(),
      "rdb_last_save_time:10\r\ntotal_commands_processed:5",
  };
  // The same parser is reused across all the replies, including an empty one and the capture
  // repeated after smaller replies.
  InfoParser parser;
  for (const std::string& info : replies) {
    SCOPED_TRACE(info.substr(0, 80));
    InfoMetrics reused = parser.Parse(info, 1000);
    InfoMetrics fresh = ParseInfo(info, 1000);
    EXPECT_EQ(reused.points, fresh.points);
    EXPECT_EQ(reused.uptime, fresh.uptime);
    auto total = fresh.points.find("redis.status.total_commands_processed");
    // LastValue follows the latest reply alone. It is 0 when that reply had no total, as with the
    // empty string.
    EXPECT_EQ(parser.LastValue("total_commands_processed"),
              total == fresh.points.end() ? 0 : total->second.Value);
  }
}

// A server that names new commands every second: the parser keeps only the last reply's names.
TEST(InfoParser, ForgetsCommandsTheLastReplyDidNotShow) {
  InfoParser parser;
  const size_t per_reply = 200;
  for (size_t round = 0; round < 5; round++) {
    std::string info;
    for (size_t i = 0; i < per_reply; i++) {
      // Round r names c(r*200) to c(r*200+199), so every round replaces all the names of the round
      // before.
      info += "cmdstat_c" + std::to_string(round * per_reply + i) + ":calls=1,usec=1\r\n";
    }
    // A command given twice in one reply counts once.
    info += "cmdstat_c" + std::to_string(round * per_reply) + ":calls=2,usec=2\r\n";
    InfoMetrics m = parser.Parse(info, 0);
    ASSERT_EQ(m.points, ParseInfo(info, 0).points);
    ASSERT_EQ(parser.RememberedCommands(), per_reply);
  }
  // A reply without cmdstat lines leaves no command remembered.
  parser.Parse("uptime_in_seconds:5\r\n", 0);
  EXPECT_EQ(parser.RememberedCommands(), 0u);
}

// Records what the sampler hands its fault detector, and reports a scripted fault.
class RecordingDetector : public afd::Detector {
 public:
  // Records each (throughput, rate) pair. It returns the scripted fault once, since std::exchange
  // clears it for the cycles after.
  std::optional<afd::Fault> Update(double throughput, double rate) override {
    seen.emplace_back(throughput, rate);
    if (fault_next) return std::exchange(fault_next, std::nullopt);
    return std::nullopt;
  }
  std::vector<std::pair<double, double>> seen;
  std::optional<afd::Fault> fault_next;
};

class StatusSamplerTest : public ::testing::Test {
 protected:
  StatusSampler NewSampler() {
    StatusOptions opts;
    opts.host = 77;
    // A fixed clock. The sample and event stamps asserted below come from the time given to
    // Record, not from this clock.
    opts.now = [] { return ts::Time(5000); };
    opts.detectors = {{"stall", detector}};
    opts.fault_forward_budget = std::chrono::milliseconds(20);
    return StatusSampler(samples, events, faults, *state, opts);
  }
  // Builds a minimal reply with uptime, total commands and the instantaneous rate.
  static std::string Info(int uptime, int total, int ops = 0) {
    return "uptime_in_seconds:" + std::to_string(uptime) +
           "\r\ntotal_commands_processed:" + std::to_string(total) +
           "\r\ninstantaneous_ops_per_sec:" + std::to_string(ops) + "\r\n";
  }

  Chan<telemetry::Sample> samples{10};
  // Capacity 1 on both event queues, so one item sent in advance makes the sampler's next send
  // fail.
  Chan<apiclient::Event> events{1};
  Chan<apiclient::Event> faults{1};
  std::shared_ptr<checkin::Registry> registry = checkin::Registry::New();
  std::shared_ptr<checkin::State> state = registry->Start("getStatus");
  std::shared_ptr<RecordingDetector> detector = std::make_shared<RecordingDetector>();
};

TEST_F(StatusSamplerTest, RestartEventAndThroughputBetweenSamples) {
  StatusSampler sampler = NewSampler();
  sampler.Record(Info(500, 100, 7), ts::Time(1000));
  std::optional<telemetry::Sample> sample = samples.try_recv();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Host, 77u);
  EXPECT_EQ(sample->Timestamp, 1000u);
  EXPECT_EQ(sample->Points, Metrics({{"uptime_in_seconds", 500, kCounter},
                                     {"total_commands_processed", 100, kCounter},
                                     {"instantaneous_ops_per_sec", 7, kGauge}}));
  EXPECT_FALSE(events.try_recv()) << "no restart on the first cycle";
  EXPECT_EQ(state->Get(), "OK");

  sampler.Record(Info(3, 50), ts::Time(1002));  // restarted: uptime and total fall
  std::optional<apiclient::Event> restart = events.try_recv();
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->Start, 1002u);
  EXPECT_EQ(restart->UUID.size(), 32u);
  EXPECT_EQ(restart->Host, 77u);
  EXPECT_EQ(restart->Type, "Database Server Restart");
  EXPECT_EQ(restart->Metric, "redis.status.uptime_in_seconds");
  EXPECT_EQ(restart->Level, "warn");
  EXPECT_EQ(restart->Message, "uptime 500 -> 3");

  sampler.Record(Info(4, 70), ts::Time(1004));
  EXPECT_FALSE(events.try_recv()) << "a rising uptime is no restart";
  sampler.Record(Info(5, 90), ts::Time(1004));  // same second as before
  sampler.Record(Info(6, 100), ts::Time(1009));
  // The trace runs as follows. The first cycle has no previous total, so it gives 0 with rate 7.
  // The restart, where the total falls from 100 to 50, gives 0. Going from 50 to 70 over 1002→1004
  // gives 10. The same second gives 0, not a division by zero. Going from 90 to 100 over 1004→1009
  // gives 2.
  EXPECT_EQ(detector->seen,
            (std::vector<std::pair<double, double>>{{0, 7}, {0, 0}, {10, 0}, {0, 0}, {2, 0}}));
  // Five samples were recorded and the first was taken by try_recv, which leaves four.
  EXPECT_EQ(samples.size(), 4u);
  EXPECT_EQ(state->Get(), "OK");
}

TEST_F(StatusSamplerTest, AFullEventsQueueFailsTheCycleButTheSampleIsSent) {
  testing::LogCapture log;
  StatusSampler sampler = NewSampler();
  // Fills the one-slot events queue so the restart event of the second Record cannot be sent.
  ASSERT_TRUE(events.try_send(apiclient::Event{}));
  sampler.Record(Info(10, 0), ts::Time(1000));
  sampler.Record(Info(1, 0), ts::Time(1001));
  EXPECT_EQ(state->Get(), "Error");
  // The failed event does not hold back the sample: both cycles' samples are queued.
  EXPECT_EQ(samples.size(), 2u);
  EXPECT_EQ(log.Messages("INFO"),
            std::vector<std::string>{"unable to send event to events channel"});
  events.try_recv();
  // With the queue drained and uptime rising from 1 to 2, there is no event to send, so the status
  // is OK again.
  sampler.Record(Info(2, 0), ts::Time(1002));
  EXPECT_EQ(state->Get(), "OK");
}

TEST_F(StatusSamplerTest, FaultsGoToTheTrackerWhenTheyStartAndToTheApiWhenTheyEnd) {
  testing::LogCapture log;
  StatusSampler sampler = NewSampler();
  // The scripted fault starts in the first cycle. Its event goes to the faults queue with that
  // cycle's second, and the cycle's sample has no fault count yet.
  detector->fault_next = afd::Fault{"stall", 0, 0.5, ""};
  sampler.Record(Info(10, 0), ts::Time(1000));
  std::optional<apiclient::Event> started = faults.try_recv();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->Start, 1000u);
  EXPECT_EQ(started->Host, 77u);
  EXPECT_EQ(started->Category, "stall");
  EXPECT_EQ(started->Type, "Redis Server Stall");
  EXPECT_EQ(started->Metric, "redis.status.total_commands_processed");
  EXPECT_EQ(started->Level, "warn");
  EXPECT_EQ(started->Message, "Redis Server Stall - Duration 1.000000, Severity 0.500000");
  EXPECT_FALSE(samples.try_recv()->Points.contains("redis.status.palimond_faults"));
  EXPECT_EQ(log.Messages("INFO"), std::vector<std::string>{"fault in progress"});

  // The next cycle reports no fault, so the ended fault goes to the events queue with the same
  // UUID, and that cycle's sample counts it once.
  sampler.Record(Info(11, 0), ts::Time(1001));
  std::optional<apiclient::Event> ended = events.try_recv();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->UUID, started->UUID);
  EXPECT_EQ(samples.try_recv()->Points.at("redis.status.palimond_faults"),
            (Specimen{"redis.status.palimond_faults", 1, kCount}));
  EXPECT_EQ(state->Get(), "OK");

  // A fault whose event finds the tracker's queue full fails the cycle.
  ASSERT_TRUE(faults.try_send(apiclient::Event{}));
  detector->fault_next = afd::Fault{"stall", 0, 1, ""};
  sampler.Record(Info(12, 0), ts::Time(1002));
  EXPECT_EQ(state->Get(), "Error");
  EXPECT_EQ(samples.size(), 1u);
}

}  // namespace
}  // namespace pd::redisagent
