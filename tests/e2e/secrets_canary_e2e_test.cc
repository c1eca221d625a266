// Secrets never leave the agent: with a random canary for every secret it holds or meets (the Redis
// password from the credentials file, the API token, the user name and password of an HTTP proxy
// that checks them, Redis's masterauth, set at start and changed while the agent runs, and another
// password that Redis demands for a while), the agent runs at DEBUG level through start-up,
// sampling, a configuration change, refused logins, a lost Redis and a SIGTERM. Afterwards every
// byte it wrote is searched: standard error, its log file, every other file in its directories
// (fault files, lock), everything the API stand-in recorded (the token is allowed only as the
// Authorization header's value) and everything the aggregator stand-in decoded. A second, shorter
// run logs to the system log, whose datagrams the test receives in place of a daemon and searches
// too. The canaries are first shown to be in use, so that an empty search proves something.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "support/agent_run.h"
#include "support/proxies.h"

namespace pd::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

// 24 random hex digits, with `middle` between the two halves.
std::string Canary(const std::string& middle = "") {
  const std::string hex = crypto::HexEncode(crypto::RandomBytes(12).data(), 12);
  return hex.substr(0, 12) + middle + hex.substr(12);
}

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      n = (n << 8) | (i + k < in.size() ? static_cast<uint8_t>(in[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += i + k <= in.size() ? kAlphabet[(n >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// What a canary may look like once written: whole; either random half alone, which any escaping
// (JSON, Go's \u003c, percent-encoding) or cutting short leaves intact; in Base64.
std::map<std::string, std::string> Forms(const std::string& name, const std::string& canary) {
  return {{name, canary},
          {name + " (first half)", canary.substr(0, 12)},
          {name + " (second half)", canary.substr(canary.size() - 12)},
          {name + " (base64)", Base64(canary)}};
}

// Every secret a run gives the agent or lets it meet, each a fresh canary. The password and token
// carry characters that JSON writers escape ("<", "&", ">"); the proxy's credentials stay within
// what a URL's user information and the proxy's configuration take.
struct Secrets {
  std::string password = Canary("<&>");
  std::string password_changed = Canary("<&>");
  std::string token = Canary("<&>");
  std::string proxy_user = Canary();
  std::string proxy_pass = Canary();
  std::string masterauth = Canary();
  std::string masterauth_changed = Canary();
  std::string gateway_user = Canary();
  std::string gateway_pass = Canary();

  // Every form of every canary, by what it is.
  std::map<std::string, std::string> AllForms() const {
    std::map<std::string, std::string> forms;
    for (const auto& [name, canary] :
         std::map<std::string, std::string>{{"Redis password", password},
                                            {"changed Redis password", password_changed},
                                            {"API token", token},
                                            {"proxy user", proxy_user},
                                            {"proxy password", proxy_pass},
                                            {"masterauth", masterauth},
                                            {"changed masterauth", masterauth_changed},
                                            {"gateway user", gateway_user},
                                            {"gateway password", gateway_pass}}) {
      forms.merge(Forms(name, canary));
    }
    forms["proxy user:password (base64)"] = Base64(proxy_user + ":" + proxy_pass);
    return forms;
  }
};

// The agent at DEBUG level with every secret: the password in its credentials file (Redis's
// requirepass), the token, the proxy's user and password in the proxy URL, the gateway's in the
// gateway URL (named at start-up only: no sample text goes to it), and a Redis that holds the
// masterauth canary. `args` come last, so that they win over the run's own options.
AgentRun::Options WithSecrets(const Secrets& s, const Tinyproxy& proxy, bool log_file,
                              const std::vector<std::string>& args = {},
                              std::vector<std::string> launcher = {}) {
  AgentRun::Options opts{
      .redis = true,
      .udp_text = false,
      .args = {"--log-level", "6", "--proxy-uri",
               "http://" + s.proxy_user + ":" + s.proxy_pass + "@" + proxy.addr(),
               "--security-gateway",
               "https://" + s.gateway_user + ":" + s.gateway_pass + "@127.0.0.1:9/sg"},
      .password = s.password,
      .token = s.token,
      .redis_args = {"--masterauth", s.masterauth},
      .log_file = log_file,
      .launcher = std::move(launcher)};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  return opts;
}

// The server holds the canaries: it takes the password and gives back its masterauth.
void ExpectServerHolds(int port, const Secrets& s) {
  ASSERT_EQ(RedisCli(port, {"PING"}, s.password), "PONG\n");
  ASSERT_EQ(RedisCli(port, {"CONFIG", "GET", "masterauth"}, s.password),
            "masterauth\n" + s.masterauth + "\n");
}

// Every byte the run's agent left under the run's directory but the credentials file, which the
// test wrote (standard error, the log file, fault files, the lock, what the aggregator stand-in
// decoded and said), and every API request whole (request line, headers, decoded body) but for its
// Authorization header, which must be the token's and nothing else. By source.
std::map<std::string, std::string> WrittenBy(const AgentRun& run, const std::string& token) {
  std::map<std::string, std::string> written;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run.Dir())) {
    if (!entry.is_regular_file() || entry.path().filename() == "credentials.json") continue;
    written[std::filesystem::relative(entry.path(), run.Dir()).string()] = ReadFile(entry.path());
  }
  std::string api;
  for (json r : run.api.Requests()) {
    json headers = json::array();
    int authorizations = 0;
    for (const json& h : r["headers"]) {
      if (text::EqualFold(h[0].get<std::string>(), "Authorization")) {
        EXPECT_EQ(h[1], "Bearer " + token) << r["path"];
        ++authorizations;
      } else {
        headers.push_back(h);
      }
    }
    EXPECT_EQ(authorizations, 1) << r["path"];
    r["headers"] = headers;
    api += r.dump() + "\n";
  }
  written["API requests"] = api;
  return written;
}

// Fails for every form of a canary found in any source, showing where; prints what it searched.
void ExpectNoCanary(const std::map<std::string, std::string>& written,
                    const std::map<std::string, std::string>& forms) {
  for (const auto& [source, bytes] : written) {
    std::cout << "searched " << source << ": " << bytes.size() << " bytes\n";
    for (const auto& [form, text] : forms) {
      const std::size_t at = bytes.find(text);
      EXPECT_EQ(at, std::string::npos)
          << form << " in " << source << ": ..." << bytes.substr(at < 200 ? 0 : at - 200, 400);
    }
  }
}

TEST(SecretsCanaryTest, NoSecretInAnythingTheAgentWrites) {
  const Secrets s;
  Tinyproxy proxy(s.proxy_user, s.proxy_pass);
  AgentRun run(WithSecrets(s, proxy, true));
  const int port = run.redis->port();
  ASSERT_NO_FATAL_FAILURE(ExpectServerHolds(port, s));

  // Start-up and sampling through the password; the first variables upload through the proxy.
  ASSERT_TRUE(run.StartSampling()) << run.Log();
  EXPECT_THAT(run.Log(),
              HasSubstr("Sample text will be sent to Security Gateway at https://xxxxx:xxxxx@"));
  const std::string variables = "/api/v2/hosts/4242/variables";
  std::optional<std::size_t> first = run.api.WaitForRequest(RequestTo("PUT", variables), 30s);
  ASSERT_TRUE(first) << run.Log();

  // A configuration change, secret and not: change events and a second upload.
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "masterauth", s.masterauth_changed}, s.password),
            "OK\n");
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "maxmemory", "100mb"}, s.password), "OK\n");
  std::optional<std::size_t> second =
      run.api.WaitForRequest(RequestTo("PUT", variables), 30s, *first + 1);
  ASSERT_TRUE(second) << run.Log();
  const json uploaded = run.api.Requests()[*second]["json"];
  EXPECT_EQ(uploaded["maxmemory"], "104857600");
  EXPECT_EQ(uploaded["masterauth"], "****");
  EXPECT_EQ(uploaded["requirepass"], "****");
  ASSERT_TRUE(run.api.WaitForRequest(
      [](const json& r) {
        return EventOfType("Database Configuration Change")(r) &&
               r["json"]["metric"] == "masterauth";
      },
      30s))
      << run.Log();

  // Redis asks for another password and drops the agent's connections: its logins fail until the
  // password is back.
  const std::size_t wrongpass = Occurrences(run.Log(), "WRONGPASS");
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "requirepass", s.password_changed}, s.password),
            "OK\n");
  RedisCli(port, {"CLIENT", "KILL", "TYPE", "normal"}, s.password_changed);
  EXPECT_TRUE(run.WaitForLog("WRONGPASS", wrongpass + 2, 30s)) << run.Log();
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "requirepass", s.password}, s.password_changed),
            "OK\n");

  // Redis away for a few ticks, then back: failed cycles, a connection error event, and the agent
  // logs in again.
  const std::size_t refused = Occurrences(run.Log(), "connection refused");
  run.redis->Stop();
  EXPECT_TRUE(run.WaitForLog("connection refused", refused + 4, 30s)) << run.Log();
  EXPECT_TRUE(run.api.WaitForRequest(EventOfType("Database Connection Error"), 30s)) << run.Log();
  const int64_t restarted = std::time(nullptr);
  run.redis->Start();
  EXPECT_TRUE(run.WaitForNewServerSince(restarted)) << run.Log();

  run.TerminateCleanly();

  // The run went where the secrets are used: DEBUG lines, the API reached through the proxy with
  // the token on every request.
  const std::string log = run.Log();
  EXPECT_THAT(log, HasSubstr("[DEBUG] pid["));
  EXPECT_THAT(log, HasSubstr("trying credentials: "));
  // The proxy refuses a tunnel without its credentials (as the transport's tests show), so the
  // tunnels it established carried them.
  EXPECT_THAT(proxy.log(), HasSubstr("Established connection to host"));
  ASSERT_GT(run.api.Requests().size(), 5u);

  std::map<std::string, std::string> written = WrittenBy(run, s.token);
  EXPECT_GT(written["faults/pd-redis-metrics_4242.log"].size(), 0u);
  EXPECT_GT(written["observations.txt"].size(), 0u);
  ExpectNoCanary(written, s.AllForms());
}

// A datagram socket standing where the system log daemon listens, drained by a thread of its own
// as a daemon is: the kernel queues only a few datagrams on a socket, and a writer that finds the
// queue full waits out its send timeout and loses the line. Thread-safe.
class SystemLog {
 public:
  explicit SystemLog(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bind unixgram " + path + ": " + std::strerror(errno));
    }
    // The reader looks at its stop flag this often.
    timeval period{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &period, sizeof period);
    reader_ = std::thread([this] { Read(); });
  }
  ~SystemLog() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // The datagrams received so far, one line each.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Text() const {
    std::string text;
    for (const std::string& line : Lines()) text += line;
    return text;
  }
  // True once `text` occurs in at least `count` datagrams.
  bool WaitForLines(const std::string& text, std::size_t count = 1,
                    std::chrono::milliseconds timeout = 30s) const {
    return WaitFor(
        [&] {
          std::size_t n = 0;
          for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
          return n >= count;
        },
        timeout);
  }

 private:
  void Read() {
    std::vector<char> buf(256 * 1024);
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
      if (n < 0) continue;  // the poll period passed (or a signal came)
      // MSG_TRUNC gives the datagram's whole length: a longer one lost its end here.
      EXPECT_LE(static_cast<std::size_t>(n), buf.size()) << "datagram cut short";
      std::lock_guard lock(mu_);
      lines_.emplace_back(buf.data(), std::min(static_cast<std::size_t>(n), buf.size()));
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::thread reader_;
};

// The device nodes the agent and the libraries it loads may open.
constexpr const char* kDevices[] = {"null", "zero", "random", "urandom"};

// A command line that runs the command appended to it in a mount namespace of its own where /dev
// is `dev`: the system log socket the test bound there as "log", and the host's device nodes
// bound onto empty files it makes beside it. unshare and the shell both end by executing the next
// program, so the process id stays the one the test started; the mounts are private to the
// namespace and end with it. With `own_user`, the namespace gets a user namespace of its own as
// well, where an unprivileged user may mount.
std::vector<std::string> WithDevAt(const TempDir& dev, bool own_user) {
  std::string script = "set -e; dev=$1; shift; for node in";
  for (const char* node : kDevices) {
    WriteFile(dev / node, "");
    script += std::string(" ") + node;
  }
  script += "; do mount --bind /dev/$node \"$dev/$node\"; done; mount --rbind \"$dev\" /dev; ";
  script += "exec \"$@\"";
  std::vector<std::string> argv = {"unshare"};
  if (own_user) argv.insert(argv.end(), {"--user", "--map-root-user"});
  argv.insert(argv.end(), {"--mount", "--propagation", "private", "sh", "-c", script, "sh",
                           dev.path().string()});
  return argv;
}

// Empty when `launcher` runs a program that finds the system log socket at /dev/log, else what
// went wrong (an unprivileged machine refuses the namespace or the mounts).
std::string RefusalOf(const std::vector<std::string>& launcher, const TempDir& scratch) {
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), {"test", "-S", "/dev/log"});
  const std::string out = scratch / "launcher.out";
  ChildProcess probe({.argv = argv, .extra_env = {}, .log_path = out, .stdin_path = ""});
  const std::optional<int> status = probe.Wait(10s);
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return "";
  return "status " + (status ? std::to_string(*status) : "none after 10 s") + ": " + ReadFile(out);
}

TEST(SecretsCanaryTest, NoSecretInTheSystemLog) {
  const Secrets s;
  TempDir dev, scratch;
  SystemLog syslog(dev / "log");
  std::vector<std::string> launcher = WithDevAt(dev, false);
  if (const std::string refusal = RefusalOf(launcher, scratch); !refusal.empty()) {
    launcher = WithDevAt(dev, true);
    if (const std::string second = RefusalOf(launcher, scratch); !second.empty()) {
      GTEST_SKIP() << "cannot start the agent with a /dev of its own: " << refusal
                   << "; nor in a user namespace of its own: " << second;
    }
  }
  Tinyproxy proxy(s.proxy_user, s.proxy_pass);
  AgentRun run(WithSecrets(s, proxy, false, {"--log-type", "syslog"}, launcher));
  const int port = run.redis->port();
  ASSERT_NO_FATAL_FAILURE(ExpectServerHolds(port, s));

  // Start-up and a few samples; the first variables upload through the proxy.
  const int64_t started = std::time(nullptr);
  run.Start();
  ASSERT_TRUE(syslog.WaitForLines("authenticated with creds")) << run.Log() << syslog.Text();
  ASSERT_TRUE(run.WaitForInfoAfter(started + 2)) << syslog.Text();
  std::optional<std::size_t> first =
      run.api.WaitForRequest(RequestTo("PUT", "/api/v2/hosts/4242/variables"), 30s);
  ASSERT_TRUE(first) << syslog.Text();

  // A secret's change.
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "masterauth", s.masterauth_changed}, s.password),
            "OK\n");
  EXPECT_TRUE(syslog.WaitForLines("variable masterauth '****' -> '****'")) << syslog.Text();

  // Logins refused for another password.
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "requirepass", s.password_changed}, s.password),
            "OK\n");
  RedisCli(port, {"CLIENT", "KILL", "TYPE", "normal"}, s.password_changed);
  EXPECT_TRUE(syslog.WaitForLines("WRONGPASS", 2)) << syslog.Text();
  ASSERT_EQ(RedisCli(port, {"CONFIG", "SET", "requirepass", s.password}, s.password_changed),
            "OK\n");

  const pid_t pid = run.agent->pid();
  AgentRun::Ending end = run.Terminate();
  EXPECT_EQ(end.status, 0) << syslog.Text();
  EXPECT_LT(end.took.count(), 5500);
  ASSERT_TRUE(syslog.WaitForLines(kExitLine)) << syslog.Text();

  // Every line came from the agent, framed for the local daemon with its tag, and the lines cover
  // start-up, sampling, the change, the refused logins and the shutdown.
  const std::vector<std::string> lines = syslog.Lines();
  const std::string p = std::to_string(pid);
  const std::regex frame(R"(^<6>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} pd-redis-metrics_4242\[)" +
                         p + R"(\]: \[[A-Z]+\] pid\[)" + p + R"(\] )");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, frame)) << line;
  const std::string text = syslog.Text();
  for (const char* expected :
       {"[DEBUG] pid[", "trying credentials: ",
        "Sample text will be sent to Security Gateway at https://xxxxx:xxxxx@",
        "checkin start for getStatus", "variables to API", "variable masterauth '****' -> '****'",
        "Error retrieving Redis INFO row: WRONGPASS", "(exiting): cntMetrics="}) {
    EXPECT_THAT(text, HasSubstr(expected));
  }
  EXPECT_THAT(lines.back(), ::testing::EndsWith(std::string(kExitLine) + "\n"));
  EXPECT_FALSE(std::filesystem::exists(run.LogFile()));
  std::cout << "system log: " << lines.size() << " lines, " << text.size() << " bytes\n";

  std::map<std::string, std::string> written = WrittenBy(run, s.token);
  written["system log"] = text;
  ExpectNoCanary(written, s.AllForms());
}

}  // namespace
}  // namespace pd::testing
