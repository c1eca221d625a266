/*
 * Implements the shared test helpers: temporary directories, loopback port probes, reading files
 * and /proc, child processes, a redis-server wrapper, redis-cli calls and certificates made with
 * openssl. ChildProcess forks and execs with an edited environment and caches the wait status once
 * the child is reaped; Stop, the destructor and running all go through Wait. RedisServer and
 * TestCertificates build on ChildProcess: they log into their TempDir and throw with that log when
 * a start or an openssl step fails. Readiness is found by polling every 20 ms until a deadline.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pd::testing {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X in place, so the
  // string's own buffer is written through data().
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pd-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the removal fails.
  std::filesystem::remove_all(path_, ec);
}

int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  // Port 0 asks the kernel for any free port. The socket is closed before returning, so nothing
  // holds the port until the caller binds it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind to a free port failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitForTcp(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    // Each attempt uses a fresh socket that is closed at once, so a server that is up sees a
    // connection and an immediate close.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // done is checked before the deadline, so a zero timeout still tests it once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long ProcStatusKiB(const std::string& process, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + process + "/status"));
  for (std::string line; std::getline(in, line);) {
    // A line looks like "VmRSS:     1234 kB". The colon in the prefix keeps the field from
    // matching a longer name that starts the same way. stol skips the blanks and stops at the
    // space before kB, giving 1234. A value that is not a number makes stol throw.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

ChildProcess::ChildProcess(Options opts) {
  // Everything exec needs is built before fork, so the child only opens files, duplicates
  // descriptors and execs. A parent variable that extra_env names is dropped and the extra value
  // appended instead, so extra_env overrides the environment.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!opts.extra_env.count(name)) env_strings.push_back(entry);
  }
  for (auto& [k, v] : opts.extra_env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers point into the strings of opts, which stay alive through the exec.
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = open(opts.stdin_path.empty() ? "/dev/null" : opts.stdin_path.c_str(), O_RDONLY);
    if (in >= 0) dup2(in, 0);
    if (!opts.log_path.empty()) {
      int out = open(opts.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
    }
    // The child leads a process group of its own.
    setpgid(0, 0);
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec failed. _exit skips the atexit handlers and stream flushes inherited
    // from the parent, and the wait status then carries exit code 127.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!status_) Stop();
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A reaped pid cannot be waited for again, so the status is kept and returned on every later
  // call.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (r < 0) {
      // A waitpid error is stored as -1, so later calls return it without calling waitpid again.
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::Stop() {
  // A child already reaped returns at once. Otherwise Stop can take up to 10 s in total, and
  // returns -1 if even SIGKILL brought no status.
  if (status_) return *status_;
  Signal(SIGTERM);
  if (auto st = Wait(std::chrono::seconds(5))) return *st;
  Signal(SIGKILL);
  return Wait(std::chrono::seconds(5)).value_or(-1);
}

// A zero timeout makes exactly one non-blocking waitpid, and a child that has exited is reaped
// here.
bool ChildProcess::running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

RedisServer::RedisServer(std::vector<std::string> extra_args, int port)
    : port_(port ? port : FreeTcpPort()), args_(std::move(extra_args)) {
  Start();
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  // --save with an empty value and --appendonly no turn persistence off. --dir keeps any files the
  // server writes in its own directory.
  std::vector<std::string> argv = {"redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_.path().string()};
  for (const auto& a : args_) argv.push_back(a);
  bool tls = false;
  for (const auto& a : args_) tls = tls || a == "--tls-port";
  process_.emplace(ChildProcess::Options{argv, {}, dir_ / "redis.log", ""});
  int wait_port = port_;
  // With --tls-port the readiness probe targets that port, and the last value wins when several
  // are given.
  if (tls) {
    for (std::size_t i = 0; i + 1 < args_.size(); ++i) {
      if (args_[i] == "--tls-port") wait_port = std::stoi(args_[i + 1]);
    }
  }
  if (!WaitForTcp(wait_port)) {
    throw std::runtime_error("redis-server did not start: " + ReadFile(dir_ / "redis.log"));
  }
}

void RedisServer::Stop() {
  if (process_) {
    process_->Stop();
    process_.reset();
  }
}

void RedisServer::Restart() {
  Stop();
  Start();
}

std::string RedisCli(int port, const std::vector<std::string>& args, const std::string& password) {
  std::string cmd = "redis-cli -h 127.0.0.1 -p " + std::to_string(port);
  if (!password.empty()) cmd += " --no-auth-warning -a '" + password + "'";
  // Each argument is wrapped in single quotes so that the shell passes it as one word.
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // A popen failure gives an empty string, the same as a command that prints nothing.
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

namespace {
void RunOpenssl(const TempDir& dir, std::vector<std::string> argv) {
  ChildProcess p({std::move(argv), {}, dir / "openssl.log", ""});
  // Waits up to Wait's default of 30 s. A timeout also throws, and the ChildProcess destructor
  // then stops openssl.
  auto status = p.Wait();
  if (!status || *status != 0) {
    throw std::runtime_error("openssl failed: " + ReadFile(dir / "openssl.log"));
  }
}
}  // namespace

TestCertificates::TestCertificates(const TempDir& dir, const std::string& subject_alt_names)
    : ca(dir / "ca.crt"), cert(dir / "server.crt"), key(dir / "server.key") {
  const std::string ca_key = dir / "ca.key";
  const std::string csr = dir / "server.csr";
  const std::string ext = dir / "ext.cnf";
  WriteFile(ext, "subjectAltName=" + subject_alt_names + "\n");
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  std::vector<std::string> make_ca = {"openssl",     "req",     "-x509", "-days", "1", "-subj",
                                      "/CN=test-ca", "-keyout", ca_key,  "-out",  ca};
  // The key options go right after "openssl req".
  make_ca.insert(make_ca.begin() + 2, ec.begin(), ec.end());
  std::vector<std::string> make_csr = {"openssl", "req", "-subj", "/CN=localhost",
                                       "-keyout", key,   "-out",  csr};
  make_csr.insert(make_csr.begin() + 2, ec.begin(), ec.end());
  // The order matters: the CA and the server key with its request must exist before the signing
  // step reads them.
  RunOpenssl(dir, make_ca);
  RunOpenssl(dir, make_csr);
  RunOpenssl(dir, {"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                   "-CAcreateserial", "-days", "1", "-extfile", ext, "-out", cert});
}

}  // namespace pd::testing
