// A local stand-in for the remote HTTPS API (and the parameter store's endpoint), for the demo and
// the tests. It listens on loopback only, speaks HTTP/1.1 with keep-alive over TLS (or plain),
// gunzips request bodies, appends one JSON line per request to a record file
// (api_standin/record.h), and answers by the first matching rule of a rules file that it reads
// again whenever the file changed (api_standin/rules.h).
//
//   api-standin [--listen 127.0.0.1:PORT]  default 127.0.0.1:0 (the kernel picks the port)
//               [--port-file FILE]          the bound port and a newline, once listening
//               [--cert FILE --key FILE]    TLS with this certificate
//               [--ca-out FILE]             without --cert: TLS with a certificate made here,
//                                           and the PEM of the CA that signed it in FILE
//               [--plain]                   plain HTTP
//               [--record FILE]             one JSON line per request, appended
//               [--rules FILE]              answer rules
//               [--print]                   also one line per request on standard output
//
// Files that others wait for (--port-file, --ca-out) appear whole, by rename. Once listening it
// writes "listening on ADDR port N (https)" to standard error. SIGTERM or SIGINT stop it: delays
// end early, open connections are closed, and it exits 0. Usage errors exit 2, others 1.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "api_standin/http1.h"
#include "api_standin/record.h"
#include "api_standin/rules.h"
#include "api_standin/tls.h"

namespace {

using namespace pd::standin;

struct Args {
  std::string listen = "127.0.0.1:0";
  std::string port_file, cert, key, ca_out, record, rules;
  bool plain = false;
  bool print = false;
};

constexpr const char* kUsage =
    "usage: api-standin [--listen 127.0.0.1:PORT] [--port-file FILE] [--cert FILE --key FILE]\n"
    "                   [--ca-out FILE] [--plain] [--record FILE] [--rules FILE] [--print]\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "api-standin: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api-standin: %s\n", what.c_str());
  std::exit(1);
}

Args ParseArgs(int argc, char** argv) {
  Args args;
  const std::pair<std::string_view, std::string*> valued[] = {
      {"--listen", &args.listen}, {"--port-file", &args.port_file}, {"--cert", &args.cert},
      {"--key", &args.key},       {"--ca-out", &args.ca_out},       {"--record", &args.record},
      {"--rules", &args.rules}};
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (flag == "--plain" || flag == "--print") {
      (flag == "--plain" ? args.plain : args.print) = true;
      continue;
    }
    auto it = std::find_if(std::begin(valued), std::end(valued),
                           [&](const auto& v) { return v.first == flag; });
    if (it == std::end(valued)) Usage("unknown option " + std::string(flag));
    if (i + 1 >= argc) Usage(std::string(flag) + " needs a value");
    *it->second = argv[++i];
  }
  if (args.cert.empty() != args.key.empty()) Usage("--cert and --key go together");
  if (args.plain && (!args.cert.empty() || !args.ca_out.empty())) {
    Usage("--plain takes no certificate options");
  }
  if (!args.cert.empty() && !args.ca_out.empty()) Usage("--ca-out is for a self-made CA only");
  return args;
}

// Readers polling for the file never see it half written.
void WriteFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "we");
  bool ok = f != nullptr && std::fwrite(content.data(), 1, content.size(), f) == content.size();
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    Die("write " + path + ": " + std::strerror(errno));
  }
}

// One thread per connection; finished threads are joined as new connections arrive. Stop closes
// every connection and ends delays early.
class Server {
 public:
  Server(SSL_CTX* tls, Recorder& recorder, RuleBook& rules)
      : tls_(tls), recorder_(recorder), rules_(rules) {}

  void Accept(int listen_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::list<Worker> finished;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      TakeFinished(&finished);
      Worker& w = workers_.emplace_back();
      w.fd = fd;
      w.thread = std::thread([this, &w, conn = ++connections_] { Serve(w, conn); });
    }
    for (Worker& w : finished) w.thread.join();
  }

  // Wakes delayed answers, shuts every connection down and waits until their threads ended, so
  // that nothing of theirs outlives the server.
  void Stop() {
    std::list<Worker> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Worker& w : workers_) {
        if (!w.done) ::shutdown(w.fd, SHUT_RDWR);
      }
      stop_cv_.notify_all();
      all.splice(all.end(), workers_);
    }
    for (Worker& w : all) w.thread.join();
  }

 private:
  struct Worker {
    int fd = -1;
    bool done = false;  // the connection is closed; the thread is ending
    std::thread thread;
  };

  void TakeFinished(std::list<Worker>* finished) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done) finished->splice(finished->end(), workers_, it);
      it = next;
    }
  }

  void Serve(Worker& w, uint64_t conn) {
    {
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, w.fd);
      }
      Stream io(w.fd, ssl);
      if (ssl == nullptr || io.Handshake()) ServeRequests(io, conn);
    }
    std::lock_guard lock(mu_);  // closed under the lock, so Stop never shuts a reused number
    ::close(w.fd);
    w.done = true;
  }

  void ServeRequests(Stream& io, uint64_t conn) {
    for (;;) {
      Request req;
      Refusal refusal;
      ReadOutcome outcome = ReadRequest(io, &req, &refusal);
      if (outcome == ReadOutcome::kClosed) return;
      if (outcome == ReadOutcome::kRefused) {
        Refuse(io, req, refusal, conn);
        return;
      }
      Decoded decoded = DecodeBody(req);
      recorder_.Record(req, decoded, conn);
      if (!Answer(io, req, rules_.Answer(req, decoded.body))) return;
    }
  }

  // A request whose head was read is recorded with the reason it was refused.
  void Refuse(Stream& io, Request& req, const Refusal& refusal, uint64_t conn) {
    if (!req.method.empty()) recorder_.Record(req, {"", false, refusal.message}, conn);
    req.keep_alive = false;
    Rule r;
    r.response = {refusal.status,
                  StandardReason(refusal.status),
                  {{"Content-Type", "text/plain"}},
                  refusal.message + "\n",
                  false};
    Answer(io, req, r);
    io.Linger(std::chrono::seconds(2));
  }

  // False when the connection is to be closed.
  bool Answer(Stream& io, const Request& req, const Rule& r) {
    if (r.delay.count() > 0 && !Delay(r.delay)) return false;
    if (r.close) return false;
    bool keep_alive = false;
    std::string bytes = FormatResponse(req, r.response, &keep_alive);
    return io.Write(bytes) && WriteFiller(io, req, r.response) && keep_alive;
  }

  // False when the server stopped during the wait.
  bool Delay(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    return !stop_cv_.wait_for(lock, delay, [&] { return stopping_; });
  }

  SSL_CTX* const tls_;
  Recorder& recorder_;
  RuleBook& rules_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::list<Worker> workers_;  // a list, so that a worker stays where its thread sees it
  uint64_t connections_ = 0;
};

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  return sa->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

int BoundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

// Listens on HOST:PORT, loopback addresses only; returns the socket and the bound port.
std::pair<int, int> Listen(const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) Usage("--listen wants HOST:PORT");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) Usage("bad --listen " + addr);
  if (!IsLoopback(res->ai_addr)) Usage("--listen takes loopback addresses only: " + addr);
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    Die("listen " + addr + ": " + std::strerror(errno));
  }
  ::freeaddrinfo(res);
  return {fd, BoundPort(fd)};
}

// The stop signals, taken from a descriptor so that no thread is interrupted by them.
int StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts, so all inherit it
  ::signal(SIGPIPE, SIG_IGN);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) Die(std::string("signalfd: ") + std::strerror(errno));
  return fd;
}

void AcceptUntilStopped(int listen_fd, int signal_fd, Server& server) {
  for (;;) {
    pollfd fds[] = {{listen_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) server.Accept(listen_fd);
  }
}

TlsContext MakeTls(const Args& args) {
  if (args.plain) return nullptr;
  if (!args.cert.empty()) return TlsFromFiles(args.cert, args.key);
  SelfMadeTls made = TlsSelfMade();
  if (!args.ca_out.empty()) WriteFileAtomically(args.ca_out, made.ca_pem);
  return std::move(made.context);
}

}  // namespace

int main(int argc, char** argv) {
  Args args = ParseArgs(argc, argv);
  int signal_fd = StopSignals();
  try {
    TlsContext tls = MakeTls(args);
    Recorder recorder(args.record, args.print);
    RuleBook rules(args.rules);
    Server server(tls.get(), recorder, rules);
    auto [listen_fd, port] = Listen(args.listen);
    if (!args.port_file.empty()) WriteFileAtomically(args.port_file, std::to_string(port) + "\n");
    std::fprintf(stderr, "listening on %s port %d (%s)\n", args.listen.c_str(), port,
                 tls ? "https" : "http");
    AcceptUntilStopped(listen_fd, signal_fd, server);
    ::close(listen_fd);
    server.Stop();
  } catch (const std::exception& e) {
    Die(e.what());
  }
  return 0;
}
