// The whole start-up in a child process (a death test each, since it starts the signal thread and
// takes process-wide settings), against the API stand-in: the system log lines on a socket of the
// test's own, and the host-tags option reaching the API through the tag syncer's HostTags source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/startup.h"
#include "support/api_standin.h"

namespace pd::metricagent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

class StartupIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  // Runs in the child: the start-up with `args` (host id 42, the stand-in, a lock in the temp
  // dir), then waits for `requests` requests at the stand-in and exits 0, or 3 when they did not
  // come.
  [[noreturn]] void StartAndWait(std::vector<std::string> args, size_t requests,
                                 const std::string& syslog_socket = "",
                                 tags::SyncerOptions tag_syncer = {}) {
    static config::Config cfg;
    static Startup startup;
    cfg.Name = "pd-redis-metrics";
    cfg.Version = "1.8.429";
    cfg.BuildVersion = "test build abc123";
    cfg.EnvPrefix = "PD";
    cfg.Init();
    SetHostType("redis");
    args.insert(args.end(), {"-host-id", "42", "-api-token", "token", "-api-uri",
                             api_.base_uri() + "/api", "-lock-dir", dir_ / "lock"});
    StartupInputs inputs;
    inputs.process = {args, {}, &std::cout};
    inputs.syslog_socket = syslog_socket;
    inputs.tag_syncer = tag_syncer;
    ConfigInit(cfg, startup, inputs);
    _exit(api_.WaitForRequests(requests, 20s) ? 0 : 3);
  }

  pd::testing::ApiStandin api_{pd::testing::ApiStandin::Options{false}};
  pd::testing::TempDir dir_;
};

// A datagram socket like the system log's, bound in the test's directory.
class SyslogSocket {
 public:
  explicit SyslogSocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~SyslogSocket() { close(fd_); }
  const std::string& path() const { return path_; }
  // Every datagram received so far.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    char buf[4096];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) {
      lines.emplace_back(buf, static_cast<size_t>(n));
    }
    return lines;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(StartupIntegrationTest, SyslogLinesCarryTheAgentAndHostTag) {
  SyslogSocket syslog(dir_ / "log");
  // The configuration fetch, the report, the check-in and the start-up event.
  EXPECT_EXIT(StartAndWait({"-log-type", "syslog"}, 4, syslog.path()), ::testing::ExitedWithCode(0),
              "");
  std::vector<std::string> lines = syslog.Lines();
  bool start_line = false;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::StartsWith("<6>"));
    EXPECT_THAT(line, HasSubstr(" pd-redis-metrics_42["));
    if (line.find("pd-redis-metrics version 1.8.429 on host 42 starting") != std::string::npos) {
      start_line = true;
    }
  }
  EXPECT_TRUE(start_line) << ::testing::PrintToString(lines);
}

TEST_F(StartupIntegrationTest, HostTagsReachTheApiOnceCleaned) {
  // Fetch, report, check-in, start-up event, then the tags.
  EXPECT_EXIT(StartAndWait({"-log-type", "stderr", "-fetch-config=false", "-host-tags",
                            "env:prod,team=db ops", "-tags-sync-mode", "mirror"},
                           3, "", {1}),
              ::testing::ExitedWithCode(0),
              "Host tagged as: \\[\\{env:prod \\} \\{team=db ops \\}\\]");
  std::vector<json> tags;
  for (const json& r : api_.Requests()) {
    if (r["path"] == "/api/v2/hosts/42/tags") tags.push_back(r["json"]);
  }
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0], json::parse(R"({"additions":[{"key":"env:prod","value":""},
                                                  {"key":"team_db_ops","value":""}],
                                     "removals":["*"]})"));
}

TEST_F(StartupIntegrationTest, ProfileSenderPostsAndABadOptionOnlyLogs) {
  // Check-in, start-up event and a heap profile.
  EXPECT_EXIT(
      StartAndWait({"-log-type", "stderr", "-fetch-config=false", "-profiling", "heap/50ms"}, 3),
      ::testing::ExitedWithCode(0), "will send heap profile every 50ms");
  bool profile = false;
  for (const json& r : api_.Requests()) {
    if (r["method"] == "POST" &&
        r["path"] == "/api/v2/hosts/42/agents/pd-redis-metrics/profiles/heap") {
      profile = r["wire_bytes"].get<int>() > 0;
    }
  }
  EXPECT_TRUE(profile);

  EXPECT_EXIT(StartAndWait({"-log-type", "stderr", "-fetch-config=false", "-profiling", "cpu"}, 2),
              ::testing::ExitedWithCode(0), "prof: option 'cpu' isn't type/duration");
}

}  // namespace
}  // namespace pd::metricagent
