// What the tests share: a temporary directory, free loopback ports, child processes for the real
// peers (redis-server, danted, tinyproxy, microsocks, the stand-ins in tools/), a redis-server
// starter, and a guard that cancels a background call. Peers bind to 127.0.0.1 only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"

namespace pd::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that the kernel just handed out and nobody holds now.
int FreeTcpPort();
// True once 127.0.0.1:port accepts a connection, false after `timeout`.
bool WaitForTcp(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Checks `done` every 20 ms until it holds (true) or `timeout` passed (false). For conditions that
// no event announces, such as lines another process appends to a file.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Writes `content` to `path` (replacing it).
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// A memory figure of /proc/<process>/status in KiB ("VmHWM", "VmRSS"; process "self" or a pid);
// -1 when it cannot be read.
long ProcStatusKiB(const std::string& process, const std::string& field);

// A child process started with execvp. Its standard output and error go to `log_path` when given.
// Killed with SIGTERM (then SIGKILL after 5 s) and reaped on destruction.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> extra_env;  // added to the test's environment
    std::string log_path;                          // empty: inherit
    std::string stdin_path;                        // empty: /dev/null
  };
  explicit ChildProcess(Options opts);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the exit and returns the wait status (as waitpid gives it), or nullopt after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM, then SIGKILL after 5 s; returns the wait status.
  int Stop();
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A real redis-server on 127.0.0.1 and a free port, in its own temporary directory, persistence
// off.
class RedisServer {
 public:
  // `extra_args` are appended to the command line ("--requirepass", "s3cret", ...).
  explicit RedisServer(std::vector<std::string> extra_args = {}, int port = 0);
  ~RedisServer();
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const TempDir& dir() const { return dir_; }
  ChildProcess& process() { return *process_; }
  // Stops the server (SIGTERM, waits) and starts it again on the same port with the same args.
  void Restart();
  void Stop();
  void Start();

 private:
  TempDir dir_;
  int port_;
  std::vector<std::string> args_;
  std::optional<ChildProcess> process_;
};

// A throwaway certificate authority and a server certificate signed by it, made with the openssl
// command in `dir`. `subject_alt_names` is the certificate's subjectAltName value.
struct TestCertificates {
  explicit TestCertificates(const TempDir& dir,
                            const std::string& subject_alt_names = "DNS:localhost");
  std::string ca, cert, key;  // PEM files
};

// Runs redis-cli against the server and returns its standard output ("PONG\n").
std::string RedisCli(int port, const std::vector<std::string>& args,
                     const std::string& password = "");

// Closes the signal when the scope ends. Declared after a call started on a task of its own
// (std::async) that the signal cancels, it runs before that call is waited for, so an assertion
// that leaves the test early never waits out the call's long backoff.
struct CancelAtExit {
  Signal& cancel;
  ~CancelAtExit() { cancel.close(); }
};

}  // namespace pd::testing
