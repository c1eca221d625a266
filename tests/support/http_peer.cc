/*
 * Network peers for tests on loopback. ScriptedHttpServer answers every HTTP request with one
 * fixed response and records each request. SilentListener listens but never accepts, and with a
 * full backlog it leaves later connection attempts pending. TlsWwwServer runs openssl s_server in
 * www mode. ScriptedHttpServer has an accept thread plus one thread per connection, and all of
 * them poll their socket together with a shared eventfd that the destructor sets before joining
 * them; the recorded requests are guarded by mu_.
 */
#include "support/http_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace pd::testing {

namespace {

// If a head grows past 64 KiB, or a declared body exceeds 1 MiB, the connection is closed without
// an answer.
constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 1 << 20;

// A listening socket on 127.0.0.1 and a kernel-chosen port.
int ListenLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 in the zeroed address lets the kernel choose a port, and getsockname reads that port
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("loopback listener: ") + std::strerror(errno));
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits until `fd` is readable or `stop_fd` is set; false on stop.
bool WaitReadable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // Stop wins even when `fd` is readable at the same moment. A poll error other than EINTR also
  // returns false.
  return (fds[1].revents & POLLIN) == 0;
}

size_t ContentLength(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Searching for "\r\n" before the name skips the request line and matches only at the start of a
  // header line. 17 is the length of that search string, so strtoul reads the value from the
  // original head. Without the header, the body length is 0.
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoul(head.c_str() + at + 17, nullptr, 10);
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(std::string response)
    : response_(std::move(response)), stop_fd_(eventfd(0, EFD_CLOEXEC)) {
  listen_fd_ = ListenLoopback(16, &port_);
  // The thread starts last, once listen_fd_ and port_ are set.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  // The accept thread is joined first, so connections_ no longer changes while it is walked.
  for (std::thread& t : connections_) t.join();
  close(listen_fd_);
  close(stop_fd_);
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// A thread per connection, so that clients on several threads keep theirs open at once.
void ScriptedHttpServer::Serve() {
  // number advances on every wakeup, including a failed accept, and starts at 1.
  for (int number = 1; WaitReadable(listen_fd_, stop_fd_); ++number) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd, number] {
      ServeConnection(fd, number);
      close(fd);
    });
  }
}

void ScriptedHttpServer::ServeConnection(int fd, int number) {
  std::string buffer;
  char chunk[4096];
  while (WaitReadable(fd, stop_fd_)) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buffer.size() > kMaxHead) return;
      continue;
    }
    std::string head = buffer.substr(0, end);
    size_t length = ContentLength(head);
    if (length > kMaxBody) return;
    // Example: a head ending at index 100 with Content-Length 5 needs 109 buffered bytes before
    // the request is recorded.
    if (buffer.size() < end + 4 + length) continue;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({head, buffer.substr(end + 4, length), number});
    }
    // Removing the answered request lets a following request start at position 0.
    buffer.erase(0, end + 4 + length);
    if (write(fd, response_.data(), response_.size()) < 0) return;
    // Once the response asks to close, the loop ends and the thread's close(fd) follows.
    if (response_.find("Connection: close") != std::string::npos) return;
  }
}

SilentListener::SilentListener(Backlog backlog) {
  // port_ is set before FillBacklog connects to it.
  fd_ = ListenLoopback(backlog == Backlog::kFull ? 0 : 16, &port_);
  if (backlog == Backlog::kFull) FillBacklog();
}

SilentListener::~SilentListener() {
  for (int f : fillers_) close(f);
  close(fd_);
}

// With a backlog of 0 the kernel queues one connection and then drops further SYNs, so later
// connection attempts wait for an answer that never comes.
void SilentListener::FillBacklog() {
  for (int i = 0; i < 2; ++i) {
    // Non-blocking sockets let connect return at once. They stay open in fillers_ until the
    // destructor, so their connections keep the queue occupied.
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(f);
  }
}

// The port is picked before s_server binds it, and the constructor throws with s_server's log if
// no TCP connect succeeds.
TlsWwwServer::TlsWwwServer(const TestCertificates& certs) : port_(FreeTcpPort()) {
  process_.emplace(
      ChildProcess::Options{{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                             "-cert", certs.cert, "-key", certs.key, "-www", "-quiet"},
                            {},
                            dir_ / "s_server.log",
                            ""});
  if (!WaitForTcp(port_)) {
    throw std::runtime_error("openssl s_server did not start: " + ReadFile(dir_ / "s_server.log"));
  }
}

std::string TlsWwwServer::url(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + "/";
}

}  // namespace pd::testing
