// A local stand-in for the aggregator agent, for the demo and the end-to-end tests. It listens on
// a Unix stream socket (binary messages) and a UDP port (binary datagrams or text lines), decodes
// everything it receives and writes one line per observation, flushed at once:
//
//   via=unix host=42 ts=1700000000 name=redis.status.connected_clients value=3 kind=g
//
// Text lines carry no second: their ts is "-". Durations are printed in nanoseconds whatever the
// wire form. A malformed stream is reported on standard error and its connection closed.
//
//   aggregator-standin [--unix PATH] [--udp HOST:PORT] [--out FILE]
//
// Once listening it prints "listening unix PATH" and "listening udp ADDR" (the bound port, so
// port 0 works) on standard error. SIGTERM or SIGINT ends it and removes the socket path.
//
// SIGHUP re-creates the Unix listener as a restarted aggregator would, without losing the output:
// it closes the connections it accepted and its listening socket, removes the path (whoever else
// removed it already) and listens on it anew, printing "listening unix PATH" again.
//
// SIGUSR1 makes it an aggregator that has fallen behind: it reads at most 2 KiB of each Unix
// connection every 250 ms (a chunk of the sender's socket buffer frees every few seconds, so the
// sender waits without giving up). SIGUSR2 returns it to full speed. On its way out it prints
// "received unix messages=N observations=M", its totals over the Unix connections.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "telemetry/aggregator_codec.h"

namespace {

using pd::aggregator::BinaryStreamReader;
using pd::telemetry::Observation;

volatile std::sig_atomic_t stop_requested = 0;
void OnStopSignal(int) { stop_requested = 1; }
volatile std::sig_atomic_t relisten_requested = 0;
void OnRelistenSignal(int) { relisten_requested = 1; }
volatile std::sig_atomic_t slow = 0;
void OnSlowSignal(int) { slow = 1; }
void OnFullSpeedSignal(int) { slow = 0; }

constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kSlowChunk = 2 << 10;
constexpr std::chrono::milliseconds kSlowPause{250};

struct Args {
  std::string unix_path;
  std::string udp_addr;
  std::string out_path;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "aggregator-standin: %s\nusage: aggregator-standin [--unix PATH] "
               "[--udp HOST:PORT] [--out FILE]\n",
               why.c_str());
  std::exit(2);
}

Args ParseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) Usage(fmt::format("{} needs a value", flag));
    std::string value = argv[++i];
    if (flag == "--unix") {
      args.unix_path = value;
    } else if (flag == "--udp") {
      args.udp_addr = value;
    } else if (flag == "--out") {
      args.out_path = value;
    } else {
      Usage(fmt::format("unknown option {}", flag));
    }
  }
  if (args.unix_path.empty() && args.udp_addr.empty()) Usage("give --unix, --udp or both");
  return args;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "aggregator-standin: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) Usage("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 16) != 0) {
    Die("listen unix " + path);
  }
  std::fprintf(stderr, "listening unix %s\n", path.c_str());
  return fd;
}

std::string BoundAddr(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char host[NI_MAXHOST], port[NI_MAXSERV];
  ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  return sa.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port)
                                  : fmt::format("{}:{}", host, port);
}

int ListenUdp(const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) Usage("--udp wants HOST:PORT");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) Usage("bad --udp " + addr);
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) Die("listen udp " + addr);
  ::freeaddrinfo(res);
  std::fprintf(stderr, "listening udp %s\n", BoundAddr(fd).c_str());
  return fd;
}

class Printer {
 public:
  explicit Printer(FILE* out) : out_(out) {}
  void Print(std::string_view via, const Observation& o, bool has_ts) {
    std::string ts = has_ts ? std::to_string(o.Timestamp) : "-";
    std::string line = fmt::format("via={} host={} ts={} name={} value={} kind={}\n", via, o.Host,
                                   ts, o.Name, pd::text::FormatFloatF(o.Value), char(o.Type));
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  FILE* out_;
};

void HandleDatagram(std::string_view d, Printer& printer) {
  if (d.empty()) return;  // a sender's probe
  if (pd::aggregator::LooksBinary(d)) {
    auto obs = pd::aggregator::DecodeBinaryMessage(d);
    if (!obs) {
      std::fprintf(stderr, "udp: %s\n", obs.error().message().c_str());
      return;
    }
    for (const Observation& o : *obs) printer.Print("udp", o, true);
    return;
  }
  while (!d.empty()) {
    std::size_t nl = d.find('\n');
    std::string_view line = d.substr(0, nl);
    d = nl == std::string_view::npos ? std::string_view() : d.substr(nl + 1);
    auto o = pd::aggregator::ParseTextLine(line);
    if (!o) {
      std::fprintf(stderr, "udp text: %s\n", o.error().message().c_str());
      continue;
    }
    printer.Print("udp-text", *o, false);
  }
}

struct Totals {
  std::size_t messages = 0;
  std::size_t observations = 0;
};

// Reads at most `limit` bytes without waiting; false when the connection is finished (closed by
// the peer or malformed).
bool HandleStream(int fd, std::size_t limit, BinaryStreamReader& reader, Printer& printer,
                  Totals& totals) {
  char buf[16384];
  ssize_t n = ::recv(fd, buf, std::min(limit, sizeof buf), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) return false;
  reader.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      std::fprintf(stderr, "unix: %s\n", next.error().message().c_str());
      return false;
    }
    if (!*next) return true;
    totals.messages++;
    totals.observations += (*next)->size();
    for (const Observation& o : **next) printer.Print("unix", o, true);
  }
}

// Serves until a stop signal; gives the Unix listener in use then (SIGHUP replaces it). The
// signals are blocked but while it waits in ppoll with `waiting_mask`, so that one arriving after
// the flags were read still ends that wait.
int Serve(const std::string& unix_path, int unix_fd, int udp_fd, Printer& printer, Totals& totals,
          const sigset_t& waiting_mask) {
  using Clock = std::chrono::steady_clock;
  std::map<int, BinaryStreamReader> conns;
  std::string datagram(65536, '\0');
  auto next_slow_read = Clock::now();
  while (!stop_requested) {
    if (relisten_requested) {
      relisten_requested = 0;
      if (unix_fd >= 0) {
        for (auto& [fd, reader] : conns) ::close(fd);
        conns.clear();
        ::close(unix_fd);
        unix_fd = ListenUnix(unix_path);
      }
    }
    // Slow: the connections are not watched; each gets one chunk read at every slot.
    const bool slow_now = slow != 0;
    if (slow_now && Clock::now() >= next_slow_read) {
      next_slow_read = Clock::now() + kSlowPause;
      for (auto it = conns.begin(); it != conns.end();) {
        if (HandleStream(it->first, kSlowChunk, it->second, printer, totals)) {
          ++it;
        } else {
          ::close(it->first);
          it = conns.erase(it);
        }
      }
    }
    std::vector<pollfd> fds;
    if (unix_fd >= 0 && conns.size() < kMaxConnections) fds.push_back({unix_fd, POLLIN, 0});
    if (udp_fd >= 0) fds.push_back({udp_fd, POLLIN, 0});
    if (!slow_now) {
      for (auto& [fd, reader] : conns) fds.push_back({fd, POLLIN, 0});
    }
    // Slow: until the next slot, which may have come already (never a wait without end).
    timespec until_slot{};
    if (slow_now) {
      const auto left = std::max(Clock::duration::zero(), next_slow_read - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      until_slot = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    if (::ppoll(fds.data(), fds.size(), slow_now ? &until_slot : nullptr, &waiting_mask) < 0) {
      continue;  // EINTR: check the flags
    }
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (p.fd == unix_fd) {
        int c = ::accept4(unix_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns.emplace(c, BinaryStreamReader());
      } else if (p.fd == udp_fd) {
        ssize_t n = ::recv(udp_fd, datagram.data(), datagram.size(), 0);
        if (n >= 0) HandleDatagram(std::string_view(datagram.data(), std::size_t(n)), printer);
      } else if (!HandleStream(p.fd, SIZE_MAX, conns[p.fd], printer, totals)) {
        ::close(p.fd);
        conns.erase(p.fd);
      }
    }
  }
  for (auto& [fd, reader] : conns) ::close(fd);
  return unix_fd;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = ParseArgs(argc, argv);
  FILE* out = stdout;
  if (!args.out_path.empty()) {
    out = std::fopen(args.out_path.c_str(), "we");
    if (out == nullptr) Die("open " + args.out_path);
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;  // no SA_RESTART: ppoll must wake up
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnRelistenSignal;
  ::sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = OnSlowSignal;
  ::sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnFullSpeedSignal;
  ::sigaction(SIGUSR2, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t handled, waiting_mask;
  sigemptyset(&handled);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, &waiting_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigdelset(&waiting_mask, sig);

  int unix_fd = args.unix_path.empty() ? -1 : ListenUnix(args.unix_path);
  int udp_fd = args.udp_addr.empty() ? -1 : ListenUdp(args.udp_addr);
  Printer printer(out);
  Totals totals;
  unix_fd = Serve(args.unix_path, unix_fd, udp_fd, printer, totals, waiting_mask);
  if (unix_fd >= 0) ::unlink(args.unix_path.c_str());
  std::fprintf(stderr, "received unix messages=%zu observations=%zu\n", totals.messages,
               totals.observations);
  std::fclose(out);
  return 0;
}
