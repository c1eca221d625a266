/*
 * Runs the api-standin binary in its own temporary directory and communicates with it only through
 * files. It reads the port from a port file, reads each request as one JSON line of the record
 * file, and supplies answers through a rules file that this class replaces by rename. The
 * constructor blocks until the port file has content, the child exits, or 10 s pass.
 * WaitForRequests and WaitForRequest block on inotify changes to the record via ChangeWatch, and
 * fall back to sleeps of a few milliseconds when inotify is unavailable.
 */
#include "support/api_standin.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace pd::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Wakes a waiter when something changes under a path (a file, or the files of a directory).
// Without inotify it degrades to a short sleep, so callers still re-check within a few ms.
class ChangeWatch {
 public:
  ChangeWatch(const std::string& path, uint32_t mask)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    // If either inotify call fails, fd_ is left at -1, which Wait treats as the sleeping fallback.
    if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), mask) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ChangeWatch() {
    if (fd_ >= 0) close(fd_);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Returns after a change, or after `limit` at most.
  void Wait(std::chrono::milliseconds limit) const {
    if (fd_ < 0) {
      // poll with no descriptors serves as a sleep of at most 5 ms.
      poll(nullptr, 0, static_cast<int>(std::min<int64_t>(limit.count(), 5)));
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) > 0) {
      char events[4096];
      // Drains the queued events so that the next Wait blocks until a newer change. The descriptor
      // is non-blocking, so read stops once the queue is empty.
      while (read(fd_, events, sizeof events) > 0) {
      }
    }
  }

 private:
  int fd_;
};

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

std::size_t CountLines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

ApiStandin::ApiStandin() : ApiStandin(Options{}) {}

ApiStandin::ApiStandin(Options opts) : tls_(opts.tls) {
  // The record file exists before the child starts, so Requests and WaitForRequests' watch can
  // open it.
  WriteFile(record_, "");
  std::string port_file = dir_ / "port";
  std::string binary = std::string(PD_BINARY_DIR) + "/api-standin";
  if (access(binary.c_str(), X_OK) != 0) {
    throw std::runtime_error(binary + " is missing: build the api-standin target first");
  }
  std::vector<std::string> argv = {binary,  "--port-file", port_file, "--record",
                                   record_, "--rules",     rules_};
  if (tls_) {
    TestCertificates certs(dir_, "DNS:localhost,IP:127.0.0.1,IP:0.0.0.0");
    ca_file_ = certs.ca;
    argv.insert(argv.end(), {"--cert", certs.cert, "--key", certs.key});
  } else {
    argv.push_back("--plain");
  }
  // The watch is set before the child starts, so a port file written at once is not missed.
  // IN_MOVED_TO catches a file renamed into place, and IN_CLOSE_WRITE catches one written
  // directly.
  ChangeWatch watch(dir_.path().string(), IN_MOVED_TO | IN_CLOSE_WRITE);
  process_.emplace(ChildProcess::Options{argv, {}, log_, ""});
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string port_text;
  while ((port_text = ReadFile(port_file)).empty() && process_->running() &&
         Clock::now() < deadline) {
    // Each wait is capped at 100 ms, so the running check is repeated even when no change arrives.
    watch.Wait(std::min(Remaining(deadline), std::chrono::milliseconds(100)));
  }
  if (port_text.empty()) {
    throw std::runtime_error("api-standin did not start: " + ReadFile(log_));
  }
  port_ = std::stoi(port_text);
}

ApiStandin::~ApiStandin() {
  if (process_) process_->Stop();
}

std::string ApiStandin::base_uri() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

void ApiStandin::SetRules(const nlohmann::json& rules) {
  std::string tmp = rules_ + ".tmp";
  WriteFile(tmp, rules.dump());
  if (std::rename(tmp.c_str(), rules_.c_str()) != 0) {
    throw std::runtime_error("cannot replace " + rules_);
  }
}

std::vector<nlohmann::json> ApiStandin::Requests() const {
  std::vector<nlohmann::json> requests;
  std::istringstream in(ReadFile(record_));
  // An unterminated last line is a record still being written and is left for a later call. A
  // complete line that is not JSON makes parse throw.
  for (std::string line; std::getline(in, line) && !in.eof();) {
    requests.push_back(nlohmann::json::parse(line));
  }
  return requests;
}

bool ApiStandin::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  // The watch exists before the first count, so a record appended between the count and Wait still
  // wakes it.
  ChangeWatch watch(record_, IN_MODIFY);
  for (;;) {
    // Only newlines are counted, so an unterminated record does not count yet.
    if (CountLines(ReadFile(record_)) >= n) return true;
    if (Clock::now() >= deadline) return false;
    watch.Wait(Remaining(deadline));
  }
}

std::optional<std::size_t> ApiStandin::WaitForRequest(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout,
    std::size_t from) const {
  auto deadline = Clock::now() + timeout;
  // seen keeps its place across rounds, so each record is tested once. After a full scan, the loop
  // waits for one record more than it has seen.
  for (std::size_t seen = from;;) {
    std::vector<nlohmann::json> requests = Requests();
    for (; seen < requests.size(); ++seen) {
      if (match(requests[seen])) return seen;
    }
    std::chrono::milliseconds left = Remaining(deadline);
    if (left.count() == 0 || !WaitForRequests(seen + 1, left)) return std::nullopt;
  }
}

std::function<bool(const nlohmann::json&)> RequestTo(const std::string& method,
                                                     const std::string& path) {
  return [method, path](const nlohmann::json& r) {
    return r["method"] == method && r["path"] == path;
  };
}

void ApiStandin::Stop() {
  if (!process_) return;
  int status = process_->Stop();
  process_.reset();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "api-standin ended with wait status " << status << ": " << ReadFile(log_);
  }
}

}  // namespace pd::testing
