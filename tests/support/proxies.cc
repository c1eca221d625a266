/*
 * Starts the loopback proxy servers and runs the scripted SOCKS5 peer. Each real proxy writes its
 * configuration into its own temporary directory, then Start launches the binary with its output
 * going to proxy.log and waits until the port takes connections. The scripted peer binds a port
 * the kernel picks, and a single thread accepts connections and converses with one at a time, so
 * later clients wait in the listen backlog. Its destructor sets an eventfd that every poll in the
 * peer also watches, so any wait in progress returns and the thread ends before the sockets close.
 */
#include "support/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace pd::testing {

void ProxyProcess::Start(std::vector<std::string> argv) {
  // argv[0] is copied first because argv is moved into the options on the next line. A server that
  // fails to start, or listens somewhere other than port_, ends in the exception, which carries
  // the server's log.
  std::string name = argv[0];
  process_.emplace(ChildProcess::Options{std::move(argv), {}, dir_ / "proxy.log", ""});
  if (!WaitForTcp(port_)) throw std::runtime_error(name + " did not start: " + log());
}

Danted::Danted() {
  WriteFile(dir_ / "danted.conf",
            "logoutput: stderr\n"
            "internal: 127.0.0.1 port = " +
                std::to_string(port_) +
                "\n"
                "external: 127.0.0.1\n"
                "clientmethod: none\n"
                "socksmethod: none\n"
                "user.privileged: root\n"
                "user.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
  Start({"danted", "-f", dir_ / "danted.conf", "-p", dir_ / "danted.pid", "-N", "1"});
}

Microsocks::Microsocks(const std::string& user, const std::string& password) {
  Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user, "-P", password});
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password) {
  std::string conf = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nUser nobody\nGroup nogroup\nTimeout 30\n"
                     "MaxClients 20\nAllow 127.0.0.1\nLogLevel Info\nDisableViaHeader Yes\n";
  // With no user name no BasicAuth line is written, so the proxy carries CONNECT without
  // authentication.
  if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
  WriteFile(dir_ / "tinyproxy.conf", conf);
  Start({"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"});
}

namespace {

// Waits until `fd` is readable or `stop_fd` is set; false on stop.
bool WaitReadable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  // The poll has no time limit. A poll interrupted by a signal is retried; any other poll error
  // counts as a stop.
  while (poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // When the socket and the stop fd are both ready, the stop wins.
  return (fds[1].revents & POLLIN) == 0;
}

}  // namespace

FakeSocksPeer::FakeSocksPeer(SocksScript script)
    : script_(std::move(script)), stop_fd_(eventfd(0, EFD_CLOEXEC)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel choose the port, which getsockname then reads back into a.
  socklen_t len = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("fake SOCKS peer: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  // The thread starts last, after every member it reads has been set.
  thread_ = std::thread([this] { Serve(); });
}

FakeSocksPeer::~FakeSocksPeer() {
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(listen_fd_);
  close(stop_fd_);
}

std::vector<std::string> FakeSocksPeer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void FakeSocksPeer::Serve() {
  while (WaitReadable(listen_fd_, stop_fd_)) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Converse(fd);
    close(fd);
  }
}

bool FakeSocksPeer::ReadExactly(int fd, size_t n, std::string& out) {
  while (n > 0 && WaitReadable(fd, stop_fd_)) {
    char buf[512];
    ssize_t got = read(fd, buf, std::min(n, sizeof buf));
    // A closed or failed connection ends the read early. A stop also ends the loop with n still
    // above zero, so the result is false.
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return n == 0;
}

// Sends the reply; false when the conversation ends here (closed, or held open until stop).
bool FakeSocksPeer::Reply(int fd, const std::optional<std::string>& reply) {
  if (!reply) {
    // nullopt: discard whatever the client sends until it closes or the peer stops, and never
    // answer.
    char sink[256];
    while (WaitReadable(fd, stop_fd_) && read(fd, sink, sizeof sink) > 0) {
    }
    return false;
  }
  if (reply->empty()) return false;
  return write(fd, reply->data(), reply->size()) == static_cast<ssize_t>(reply->size());
}

void FakeSocksPeer::Converse(int fd) {
  auto record = [&](std::string message) {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(message));
  };
  std::string greeting;
  // The SOCKS5 greeting is a version byte and a method count, followed by that many method bytes.
  // All of it is kept in one string.
  if (!ReadExactly(fd, 2, greeting) ||
      !ReadExactly(fd, static_cast<uint8_t>(greeting[1]), greeting)) {
    return;
  }
  record(greeting);
  if (!Reply(fd, script_.greeting_reply)) return;
  // A two-byte greeting reply whose second byte is 2 selected user name and password. The
  // sub-negotiation follows: version and name length, then the name plus the password length byte,
  // then the password.
  if (script_.greeting_reply->size() == 2 && (*script_.greeting_reply)[1] == 2) {
    std::string auth;
    if (!ReadExactly(fd, 2, auth) || !ReadExactly(fd, static_cast<uint8_t>(auth[1]) + 1u, auth) ||
        !ReadExactly(fd, static_cast<uint8_t>(auth.back()), auth)) {
      return;
    }
    record(auth);
    if (!Reply(fd, script_.auth_reply)) return;
  }
  std::string request;
  if (!ReadExactly(fd, 5, request)) return;
  // The five bytes read hold version, command, reserved, address type and the first address byte.
  // For type 1 (four bytes) three remain, and for type 4 (sixteen bytes) fifteen remain. Otherwise
  // the fifth byte is a name length and the whole name follows, so a 9-byte name needs 11 more
  // bytes. The +2 is the port.
  size_t address = request[3] == 1 ? 3 : request[3] == 4 ? 15 : static_cast<uint8_t>(request[4]);
  if (!ReadExactly(fd, address + 2, request)) return;
  record(request);
  Reply(fd, script_.connect_reply);
}

}  // namespace pd::testing
