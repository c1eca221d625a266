// The pd-redis-metrics binary while its peers fail under it: a Redis server killed, paused past the
// read deadline and restarted with another password; an API answering 500, holding requests
// without an answer and refusing connections; an aggregator whose socket is replaced and which
// goes away for a while; a log directory on a full filesystem; and a SIGTERM while the aggregator
// holds back the samples. The agent must keep sampling, say what failed, lose nothing beyond the
// writes it reports as failed, and end on SIGTERM as usual.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sched/checkin.h"
#include "support/agent_run.h"

namespace pd::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kInfoError = "Error retrieving Redis INFO row: ";
constexpr const char* kEventError = "error sending event to API: ";
constexpr const char* kCheckinError = "checkin failed: ";

// The seconds in [from, to] that have no INFO sample.
std::vector<int64_t> Missing(const std::set<int64_t>& seconds, int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t s = from; s <= to; ++s) {
    if (!seconds.count(s)) out.push_back(s);
  }
  return out;
}

// The lines of `log` that contain `text`, but for the first `skip` of them.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text,
                                   std::size_t skip = 0) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  out.erase(out.begin(), out.begin() + long(std::min(skip, out.size())));
  return out;
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string RedisConfigSet(const AgentRun& run, const std::string& value) {
  return RedisCli(run.redis->port(), {"CONFIG", "SET", "maxmemory-samples", value},
                  AgentRun::kPassword);
}

TEST(AgentFaultTest, RedisKilledPausedAndGivenAnotherPassword) {
  AgentRun run({.redis = true, .udp_text = false, .args = {}});
  ASSERT_TRUE(run.StartSampling()) << run.Log();
  const int port = run.redis->port();

  // Killed: every tick without a server logs its error; one restart event once it is back, and
  // its samples within two ticks of it accepting connections. A restart shows as a falling uptime,
  // so the first server runs for a few seconds.
  ASSERT_TRUE(run.WaitForObservations([](const std::vector<Observation>& obs) {
    for (const Observation& o : obs) {
      if (o.name == "redis.status.uptime_in_seconds" && o.value >= 3) return true;
    }
    return false;
  })) << run.Log();
  std::size_t errors = Occurrences(run.Log(), kInfoError);
  run.redis->process().Signal(SIGKILL);
  run.redis->Stop();  // reaps it
  ASSERT_TRUE(run.WaitForLog(kInfoError, errors + 2)) << run.Log();
  for (const std::string& line : LinesWith(run.Log(), kInfoError, errors)) {
    EXPECT_THAT(line, HasSubstr("connection refused")) << line;
  }
  run.redis->Start();
  const int64_t accepting = Now();
  ASSERT_TRUE(run.WaitForInfoAfter(accepting - 1)) << run.Log();
  const int64_t back = *InfoSeconds(run.Observations()).rbegin();
  std::cout << "Redis killed: first sample " << back - accepting << " s after it accepted\n";
  // Two ticks, and one more that the clock may skip on a loaded machine.
  EXPECT_LE(back, accepting + 3);
  ASSERT_TRUE(run.api.WaitForRequest(EventOfType("Database Server Restart"), 20s)) << run.Log();
  ASSERT_TRUE(run.WaitForInfoAfter(back + 3)) << run.Log();
  std::vector<json> restarts = Matching(run.api, EventOfType("Database Server Restart"));
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_THAT(restarts[0]["json"]["message"].get<std::string>(), StartsWith("uptime "));

  // Paused: the pool's PING of its idle connection, then the new connection's AUTH wait 30 s each
  // for the read deadline, which ends the cycle with its error; sampling resumes once the server
  // runs again.
  errors = Occurrences(run.Log(), kInfoError);
  const auto paused = std::chrono::steady_clock::now();
  run.redis->process().Signal(SIGSTOP);
  const bool timed_out = run.WaitForLog(kInfoError, errors + 1, 150s);
  const auto waited = std::chrono::steady_clock::now() - paused;
  run.redis->process().Signal(SIGCONT);
  ASSERT_TRUE(timed_out) << run.Log();
  EXPECT_GE(waited, 28s) << "the cycle ended before the read deadline";
  EXPECT_THAT(LinesWith(run.Log(), kInfoError, errors).at(0), HasSubstr("i/o timeout"));
  const int64_t continued = Now();
  ASSERT_TRUE(run.WaitForInfoAfter(continued)) << run.Log();
  std::cout << "Redis paused: the cycle ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
            << " ms after SIGSTOP; sampling again "
            << *InfoSeconds(run.Observations()).rbegin() - continued << " s after SIGCONT\n";
  EXPECT_TRUE(run.agent->running());

  // Restarted with another password: the pool keeps the credentials it connected with, so every
  // cycle fails on the login and says so; the agent keeps running and samples again once the
  // server takes the old password.
  errors = Occurrences(run.Log(), kInfoError);
  run.redis.reset();
  run.redis.emplace(std::vector<std::string>{"--requirepass", "another-e2e-password"}, port);
  ASSERT_TRUE(run.WaitForLog(kInfoError, errors + 3)) << run.Log();
  for (const std::string& line : LinesWith(run.Log(), kInfoError, errors)) {
    EXPECT_THAT(line, HasSubstr("WRONGPASS")) << line;
  }
  EXPECT_TRUE(run.agent->running());
  run.redis.reset();
  run.redis.emplace(std::vector<std::string>{"--requirepass", AgentRun::kPassword}, port);
  ASSERT_TRUE(run.WaitForInfoAfter(Now())) << run.Log();

  run.TerminateCleanly();
  EXPECT_THAT(run.Log(), Not(HasSubstr(AgentRun::kPassword)));
}

TEST(AgentFaultTest, ApiFailuresLeaveSamplingAndMemoryAsTheyWere) {
  AgentRun run({.redis = true, .udp_text = false, .args = {}});
  ASSERT_TRUE(run.StartSampling()) << run.Log();
  const pid_t pid = run.agent->pid();

  // Each phase lasts a fixed time, reading the agent's resident set once a second and changing a
  // setting every second, so that the agent has an event a second to send whatever the API does
  // (while the black hole holds one, the next ones wait behind it).
  std::vector<long> rss;
  auto hold = [&](int64_t until) {
    while (Now() < until) {
      rss.push_back(ProcStatusKiB(std::to_string(pid), "VmRSS"));
      EXPECT_EQ(RedisConfigSet(run, rss.size() % 2 == 0 ? "10" : "11"), "OK\n");
      std::this_thread::sleep_for(1s);
    }
  };
  // Every second of a phase (but its edges) has its INFO sample, but for one tick that the clock
  // may skip on a loaded machine.
  auto expect_sampled = [&](const char* phase, int64_t from, int64_t to) {
    ASSERT_TRUE(run.WaitForInfoAfter(to)) << run.Log();
    std::vector<int64_t> missing = Missing(InfoSeconds(run.Observations()), from + 1, to - 1);
    EXPECT_LE(missing.size(), 1u) << phase << ": " << missing.size() << " seconds without a sample";
  };
  const std::size_t warm = rss.size();
  hold(Now() + 5);
  const long steady = *std::max_element(rss.begin() + long(warm), rss.end());

  // 500 for everything: the configuration change event fails once and is not sent again.
  run.SetApiRules(json::array({{{"status", 500}}}));
  int64_t start = Now();
  std::size_t failures = Occurrences(run.Log(), kEventError);
  ASSERT_EQ(RedisConfigSet(run, "7"), "OK\n");
  ASSERT_TRUE(run.WaitForLog(kEventError, failures + 1)) << run.Log();
  hold(start + 10);
  expect_sampled("500", start, Now());

  // A black hole: the request is taken and never answered; sampling does not wait for it.
  run.SetApiRules(json::array({{{"delay_ms", 600000}}}));
  start = Now();
  std::size_t requests = run.api.Requests().size();
  ASSERT_EQ(RedisConfigSet(run, "8"), "OK\n");
  ASSERT_TRUE(run.api.WaitForRequest(EventOfType("Database Configuration Change"), 20s, requests))
      << run.Log();
  hold(start + 10);
  expect_sampled("black hole", start, Now());

  // Refused: the held request fails when the API goes, and so do the next events. The phase lasts
  // until a scheduled check-in has met the refusal (they come at most two minutes apart), which is
  // logged and not retried, and two minutes at least; sampling goes on meanwhile, and two minutes
  // of failing requests leave the resident set where it was.
  failures = Occurrences(run.Log(), kEventError);
  const std::size_t checkin_failures = Occurrences(run.Log(), kCheckinError);
  run.api.Stop();
  start = Now();
  ASSERT_EQ(RedisConfigSet(run, "9"), "OK\n");
  ASSERT_TRUE(run.WaitForLog(kEventError, failures + 2)) << run.Log();
  EXPECT_THAT(LinesWith(run.Log(), kEventError, failures).back(), HasSubstr("refused"));
  // The seconds of the check-ins that met the refusal, as logged.
  auto checkins_refused = [&] {
    std::vector<int64_t> seconds;
    for (const std::string& line : LinesWith(run.Log(), kCheckinError, checkin_failures)) {
      if (line.find("refused") != std::string::npos) seconds.push_back(LoggedAt(line));
    }
    return seconds;
  };
  const std::size_t refused_from = rss.size();
  hold(start + 10);
  expect_sampled("refused", start, Now());
  std::vector<int64_t> refused;
  while ((refused = checkins_refused()).empty() && Now() < start + 130) hold(Now() + 1);
  ASSERT_FALSE(refused.empty()) << run.Log();
  hold(Now() + 6);  // a retry would come within seconds, also after a refusal late in the phase
  hold(start + 120);
  // Each refused check-in is followed by the next one no earlier than the schedule chose after
  // it: the logged second is at or before the one the agent computed its next check-in from, and
  // the choice never moves back as time goes on. The next one's line may carry the second before
  // its tick's: the log stamps lines from time(), a coarser clock that can trail by milliseconds.
  // The seconds come from the agent's own schedule functions, whose choice checkin_test covers.
  const uint32_t seed = checkin::ScheduleSeed(AgentRun::kToken, std::stoull(AgentRun::kHostId));
  refused = checkins_refused();
  for (std::size_t i = 0; i < refused.size(); ++i) {
    ASSERT_NE(refused[i], -1) << "refused check-in " << i << " has no time stamp";
    if (i == 0) continue;
    EXPECT_GE(refused[i], checkin::NextCheckin(refused[i - 1], seed) - 1)
        << "refused check-in " << i << " came before its scheduled second\n"
        << run.Log();
  }
  const auto first_ten = rss.begin() + long(refused_from);
  const long early = *std::max_element(first_ten, first_ten + 10);
  const long late = *std::max_element(rss.end() - 10, rss.end());
  // About 110 failed requests lie between the two windows: a leak of ~9 KiB each shows.
  EXPECT_LE(late, early + 1024) << "the resident set grew while requests failed";
  std::cout << "Refused API: " << Occurrences(run.Log(), kEventError) - failures << " events and "
            << refused.size() << " check-ins failed over " << Now() - start << " s; VmRSS " << early
            << " -> " << late << " KiB\n";

  // Events are never retried: each change event reached the API once.
  std::set<std::string> uuids;
  std::vector<json> changes = Matching(run.api, EventOfType("Database Configuration Change"));
  for (const json& r : changes) uuids.insert(r["json"]["uuid"].get<std::string>());
  EXPECT_EQ(uuids.size(), changes.size());

  std::ostringstream figures;
  for (long kib : rss) figures << ' ' << kib;
  std::cout << "VmRSS KiB once a second:" << figures.str() << " (steady " << steady << ")\n";
  for (std::size_t i = warm; i < rss.size(); ++i) {
    EXPECT_LE(rss[i], steady + 4096) << "second " << i << " of" << figures.str();
  }

  SenderReport report = run.TerminateCleanly();
  EXPECT_EQ(report.write_errors, 0u);
}

TEST(AgentFaultTest, AggregatorSocketReplacedAndAggregatorAway) {
  AgentRun run({.redis = true, .udp_text = false, .args = {}});
  ASSERT_TRUE(run.StartSampling()) << run.Log();
  const int64_t first = *InfoSeconds(run.Observations()).begin();

  // The path goes while the aggregator runs: the connection already made keeps carrying samples.
  std::filesystem::remove(run.AggregatorSocket());
  const int64_t unlinked = Now();
  ASSERT_TRUE(run.WaitForInfoAfter(unlinked + 2)) << run.Log();
  // A new listener on the path, the old connections closed: the agent connects again.
  run.SignalAggregator(SIGHUP);
  const int64_t relistened = Now();
  ASSERT_TRUE(run.WaitForInfoAfter(relistened + 2)) << run.Log();

  // Away for a while: every write fails until it is back.
  std::set<int64_t> seconds = InfoSeconds(run.Observations());
  run.StopAggregator();
  const int64_t gone = Now();
  ASSERT_TRUE(WaitFor([&] { return Now() >= gone + 4; }, 10s));
  EXPECT_TRUE(run.agent->running());
  run.StartAggregator();  // empties its output
  const int64_t restarted = Now();
  ASSERT_TRUE(run.WaitForInfoAfter(restarted + 2)) << run.Log();
  const int64_t last = restarted + 2;

  SenderReport report = run.TerminateCleanly();
  for (int64_t s : InfoSeconds(run.Observations())) seconds.insert(s);
  // Each failed write loses the one message it carried (an INFO sample is one message); nothing
  // else is lost.
  std::vector<int64_t> missing = Missing(seconds, first, last);
  std::cout << "aggregator away " << restarted - gone << " s: " << missing.size()
            << " INFO samples missing, " << report.write_errors << " failed writes ("
            << report.last_error << ")\n";
  EXPECT_GT(report.write_errors, 0u);
  EXPECT_LE(missing.size(), report.write_errors);
  // The losses are those of the outage, not of the time around it.
  for (int64_t s : missing) {
    EXPECT_GE(s, gone - 1) << "sample lost before the aggregator went away";
    EXPECT_LE(s, restarted + 1) << "sample lost after the aggregator came back";
  }
  EXPECT_THAT(report.last_error, HasSubstr("UnixClient.Write: cannot connect"));
}

// A tmpfs of its own, unmounted at the end of the scope (after the agent that logs into it).
class SmallFilesystem {
 public:
  explicit SmallFilesystem(const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFilesystem() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
};

// Fills the filesystem of `path` (a new file) until it has no room left.
void FillUp(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "we");
  ASSERT_NE(f, nullptr) << path;
  std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

TEST(AgentFaultTest, LogOnAFullFilesystem) {
  TempDir mounts;
  const std::string dir = mounts / "logs";
  SmallFilesystem fs(dir);
  if (!fs.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs on " << dir << ": " << fs.error();
  AgentRun run({.redis = true,
                .udp_text = false,
                .args = {"--log-type", "file", "--log-dir", dir, "--log-max-size", "1",
                         "--log-max-backups", "2"}});
  const std::string log = dir + "/pd-redis-metrics_4242.log";
  run.Start();
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(log).find("authenticated with creds") != std::string::npos; }, 30s))
      << run.Log();
  ASSERT_TRUE(run.WaitForInfoAfter(Now())) << ReadFile(log);

  // Full: the lines do not fit, the agent samples and delivers as before.
  FillUp(dir + "/filler");
  const int64_t full = Now();
  const std::size_t requests = run.api.Requests().size();
  ASSERT_EQ(RedisConfigSet(run, "7"), "OK\n");
  ASSERT_TRUE(run.api.WaitForRequest(EventOfType("Database Configuration Change"), 20s, requests));
  ASSERT_TRUE(run.WaitForInfoAfter(full + 3)) << ReadFile(log);
  // One tick the clock may skip on a loaded machine, no more.
  EXPECT_LE(Missing(InfoSeconds(run.Observations()), full, full + 3).size(), 1u);
  EXPECT_TRUE(run.agent->running());

  // Room again: the next lines are written.
  std::filesystem::remove(dir + "/filler");
  const std::size_t created = Occurrences(ReadFile(log), "created event ");
  ASSERT_EQ(RedisConfigSet(run, "8"), "OK\n");
  ASSERT_TRUE(WaitFor([&] { return Occurrences(ReadFile(log), "created event ") > created; }, 20s))
      << ReadFile(log);

  // Grown to its 1 MB limit, the file is renamed to a dated backup and the next line starts a new
  // one.
  {
    std::ofstream grow(log, std::ios::app);
    grow << std::string(1000000, '#') << '\n';
  }
  ASSERT_EQ(RedisConfigSet(run, "9"), "OK\n");
  std::vector<std::string> backups;
  ASSERT_TRUE(WaitFor(
      [&] {
        backups.clear();
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
          std::string name = e.path().filename();
          if (name.rfind("pd-redis-metrics_4242.log.", 0) == 0) backups.push_back(e.path());
        }
        return backups.size() == 1 && ReadFile(log).find("created event ") != std::string::npos;
      },
      20s));
  EXPECT_THAT(ReadFile(backups[0]), HasSubstr("authenticated with creds"));
  EXPECT_LT(std::filesystem::file_size(log), 100000u);

  // Deleted from outside: the next line creates the file again.
  std::filesystem::remove(log);
  ASSERT_EQ(RedisConfigSet(run, "10"), "OK\n");
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(log).find("created event ") != std::string::npos; }, 20s));

  // SIGTERM: the log ends with the usual last line.
  run.agent->Signal(SIGTERM);
  std::optional<int> status = run.agent->Wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << ReadFile(log);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_THAT(ReadFile(log), HasSubstr(kExitLine));
}

TEST(AgentFaultTest, SigtermWhileTheAggregatorHoldsSamplesBack) {
  AgentRun run({.redis = true, .udp_text = false, .args = {}});
  ASSERT_TRUE(run.StartSampling()) << run.Log();
  const int64_t first = *InfoSeconds(run.Observations()).begin();

  // The aggregator stops reading: what the agent sends from now on waits in the socket (and in the
  // samples queue once the socket is full).
  run.SignalAggregator(SIGSTOP);
  const int64_t held = Now();
  ASSERT_TRUE(WaitFor([&] { return Now() >= held + 15; }, 25s));
  const int64_t term = Now();
  const std::size_t before = run.Observations().size();
  const auto signalled = std::chrono::steady_clock::now();
  run.agent->Signal(SIGTERM);
  // The agent is stopping while nothing is read; then the aggregator reads again.
  std::this_thread::sleep_for(200ms);
  run.SignalAggregator(SIGCONT);
  std::optional<int> status = run.agent->Wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status && WIFEXITED(*status)) << run.Log();
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(took, 5500ms);
  EXPECT_THAT(run.Log(), HasSubstr(kExitLine));
  std::optional<SenderReport> report = FinalSenderReport(run.Log());
  ASSERT_TRUE(report) << run.Log();

  // Everything sampled until the signal arrived, but for the writes the sender reports failed.
  auto missing = [&] { return Missing(InfoSeconds(run.Observations()), first, term - 1); };
  EXPECT_TRUE(WaitFor([&] { return missing().size() <= report->write_errors; }, 10s))
      << missing().size() << " INFO samples missing, " << report->write_errors << " failed writes";
  const std::size_t after = run.Observations().size() - before;
  std::cout << "aggregator held back " << term - held << " s: " << after
            << " observations written after SIGTERM, shutdown took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
            << missing().size() << " INFO samples missing, " << report->write_errors
            << " failed writes (" << report->last_error << ")\n";
  EXPECT_GT(after, 0u);
}

}  // namespace
}  // namespace pd::testing
