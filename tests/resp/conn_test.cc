// The connection against a scripted TCP peer on loopback: exact bytes on the wire, hostile and
// broken replies, deadlines, and the dial errors that need no server.
#include "resp/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include "support/support.h"

namespace pd::redis {
namespace {

using namespace std::chrono_literals;

// A server stand-in: accepts one connection, waits for the first request bytes, writes `reply`
// (all at once, or one byte per write when `trickle`), then either closes the connection or keeps
// it open, collecting whatever the client sends until the client closes or the peer is destroyed.
class ScriptedPeer {
 public:
  // reply is written once; close_after_reply hangs up right after it; trickle sends one byte per
  // send; wait_for_request false writes before reading anything.
  struct Script {
    std::string reply;
    bool close_after_reply = false;
    bool trickle = false;
    bool wait_for_request = true;
    bool reads = true;  // false: accepts, then reads nothing until destroyed
  };

  // Binds loopback port 0 so the kernel picks a free port, then reads it back with getsockname.
  // Throws if it cannot listen. The peer thread starts last, once port_ is known.
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("scripted peer: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting down the listening socket wakes a blocked accept4, and shutting down the accepted one
  // wakes a blocked read or poll. The join comes before close so Run never touches a closed
  // descriptor.
  ~ScriptedPeer() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    if (int fd = conn_fd_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Everything the client sent, once it closed the connection.
  std::string Received() {
    thread_.join();
    return received_;
  }

 private:
  // Serves exactly one connection. Any failure of accept4, including the one caused by the
  // destructor, just ends the thread.
  void Run() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conn_fd_ = fd;
    if (!script_.reads) {
      pollfd p{fd, POLLRDHUP, 0};  // wakes on hang-up only, never on data
      // Blocks until the client hangs up or the destructor stops it. No data is read, so the
      // client's writes pile up in the socket buffers.
      while (!stop_ && poll(&p, 1, -1) == 0) {
      }
      conn_fd_ = -1;
      close(fd);
      return;
    }
    // TCP_NODELAY turns off Nagle's algorithm, so each trickled byte leaves as its own segment
    // instead of being merged.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!script_.wait_for_request || Collect(fd)) WriteReply(fd);
    // Keeps collecting until the client closes or a read fails, so Received holds every byte the
    // client sent.
    if (!script_.close_after_reply) {
      while (!stop_ && Collect(fd)) {
      }
    }
    // conn_fd_ is cleared before close so the destructor never shuts down a descriptor number the
    // process has reused.
    conn_fd_ = -1;
    close(fd);
  }
  // Returns false on end of stream or on a read error, and both end the collecting loops.
  bool Collect(int fd) {
    char buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // The step is the whole reply, or 1 when trickling, and never 0. MSG_NOSIGNAL keeps a gone
  // client from raising SIGPIPE. A short send ends the write.
  void WriteReply(int fd) {
    const std::string& r = script_.reply;
    const std::size_t step = script_.trickle ? 1 : std::max<std::size_t>(r.size(), 1);
    for (std::size_t i = 0; i < r.size(); i += step) {
      const std::size_t n = std::min(step, r.size() - i);
      if (send(fd, r.data() + i, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
    }
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_fd_{-1};
  std::atomic<bool> stop_{false};
  std::string received_;
  std::thread thread_;
};

std::unique_ptr<Conn> MustDial(const std::string& addr,
                               std::initializer_list<DialOption> options = {}) {
  auto c = Dial("tcp", addr, options);
  if (!c) throw std::runtime_error("dial: " + c.error().message());
  return std::move(*c);
}

// Builds the text of a protocol error. For example, Frame("malformed length") gives "kvwire:
// malformed length (possible server error or unsupported concurrent read by application)".
std::string Frame(std::string_view what) {
  return "kvwire: " + std::string(what) +
         " (possible server error or unsupported concurrent read by application)";
}

// A user type with no built-in encoding: as an argument it is written through its fmt formatter.
struct Point {
  int x, y;
};

}  // namespace
}  // namespace pd::redis

// The specialization must sit in namespace fmt, outside pd::redis, hence the closed and reopened
// namespaces. In "{{{} {}}}" the doubled braces are literals, so Point{1, 2} prints as "{1 2}".
template <>
struct fmt::formatter<pd::redis::Point> : fmt::formatter<std::string_view> {
  auto format(const pd::redis::Point& p, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {}}}", p.x, p.y);
  }
};

namespace pd::redis {
namespace {

// The bulk string of one argument as it must appear on the wire.
std::string Bulk(std::string_view s) {
  // For example, Bulk("SET") gives "$3\r\nSET\r\n".
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}

// The peer writes its empty reply without waiting and then collects. Close ends the client's side,
// so Received returns all three commands exactly as they went out.
TEST(ConnTest, CommandsAndArgumentsGoOutExactly) {
  ScriptedPeer peer({.reply = "", .wait_for_request = false});
  auto c = MustDial(peer.addr());
  const std::vector<uint8_t> bytes{0, 255, '\r', '\n'};
  const std::string big(5000, 'b');  // larger than the write buffer
  // Ten arguments, so the frame starts with *10. The bytes go out raw; the integer extremes are
  // written in full; true, false and nullptr become "1", "0" and "".
  ASSERT_TRUE(c->Send("SET", "text", std::string("str"), bytes, -5, INT64_MIN,
                      std::numeric_limits<uint64_t>::max(), true, false, nullptr));
  // Doubles use the shortest form, with an exponent at large or small magnitudes: 1e6 is "1e+06",
  // 123456789.0 is "1.23456789e+08". NaN and the infinities become "NaN", "+Inf" and "-Inf". The
  // float 0.1f stays "0.1".
  ASSERT_TRUE(c->Send("F", 1e6, 100000.0, 1.5e-5, 0.0001, -0.5, 3.0, 1e21, 123456789.0,
                      std::nan(""), INFINITY, -INFINITY, 0.1f, Point{1, 2}));
  ASSERT_TRUE(c->Send("BIG", big));
  ASSERT_TRUE(c->Flush());
  ASSERT_TRUE(c->Close());

  std::string want = "*10\r\n" + Bulk("SET") + Bulk("text") + Bulk("str") +
                     Bulk(std::string("\0\xff\r\n", 4)) + Bulk("-5") +
                     Bulk("-9223372036854775808") + Bulk("18446744073709551615") + Bulk("1") +
                     Bulk("0") + Bulk("");
  want += "*14\r\n" + Bulk("F") + Bulk("1e+06") + Bulk("100000") + Bulk("1.5e-05") +
          Bulk("0.0001") + Bulk("-0.5") + Bulk("3") + Bulk("1e+21") + Bulk("1.23456789e+08") +
          Bulk("NaN") + Bulk("+Inf") + Bulk("-Inf") + Bulk("0.1") + Bulk("{1 2}");
  want += "*2\r\n" + Bulk("BIG") + Bulk(big);
  EXPECT_EQ(peer.Received(), want);
}

TEST(ConnTest, MalformedRepliesBreakTheConnectionWithTheirProtocolError) {
  struct Case {
    std::string reply;
    std::string what;
  } cases[] = {
      {"+" + std::string(4094, 'x') + "\r\n", "long response line"},
      {"+OK\n", "bad response line terminator"},
      {"\r\n", "short response line"},
      {"$3\r\nfoobar\r\n", "bad bulk string format"},
      {"!3\r\n", "unexpected response line"},
      {"*\r\n", "malformed length"},
      {"$-7\r\n", "illegal bytes in length"},
      {":\r\n", "malformed integer"},
      {"$999999999999\r\n", "malformed length"},
  };
  // Each reply gets a fresh peer: a malformed reply breaks the connection for good.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer({.reply = c.reply});
    auto conn = MustDial(peer.addr());
    Response r = conn->Do("PING");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), Frame(c.what));
    EXPECT_EQ(r.err->kind(), ErrorKind::kProtocol);
    EXPECT_EQ(conn->Err()->message(), Frame(c.what));  // sticky
    Response again = conn->Do("PING");
    ASSERT_TRUE(again.err);
    // Once broken, later commands fail with kind kClosed and do not try the network again.
    EXPECT_TRUE(again.err->Is(ErrorKind::kClosed)) << again.err->message();
    // Close reports the stored fatal error instead of success.
    EXPECT_EQ(conn->Close().error().message(), Frame(c.what));
  }
}

// A trickled reply arrives over many reads and must be put back together, nested array and nil
// ($-1) included. The second peer sends a 3 MiB bulk that must come back whole.
TEST(ConnTest, RepliesTrickledOneByteAtATimeAndLargeBulksArriveWhole) {
  ScriptedPeer trickled({.reply = "*3\r\n$5\r\nhello\r\n*1\r\n:-3\r\n$-1\r\n", .trickle = true});
  auto c = MustDial(trickled.addr());
  Response r = c->Do("X");
  ASSERT_TRUE(r.ok()) << r.err->message();
  EXPECT_EQ(r.reply,
            Reply::Array({Reply::Bulk("hello"), Reply::Array({Reply::Integer(-3)}), Reply::Nil()}));

  const std::string payload(3 << 20, 'p');
  ScriptedPeer large({.reply = "$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n"});
  auto c2 = MustDial(large.addr());
  Response big = c2->Do("GET", "k");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.reply.str, payload);
}

// The peer sends only part of a reply and keeps the connection open, so only the 50 ms read
// deadline ends the wait. The local port varies, so the message is matched by pattern.
TEST(ConnTest, AServerThatStopsMidReplyHitsTheReadDeadline) {
  for (std::string partial : {"$10\r\nabc", "*3\r\n:1\r\n", "+OK"}) {
    SCOPED_TRACE(partial);
    ScriptedPeer peer({.reply = partial});
    auto c = MustDial(peer.addr(), {DialReadTimeout(50ms)});
    Response r = c->Do("GET", "k");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->kind(), ErrorKind::kTimeout);
    EXPECT_TRUE(std::regex_match(r.err->message(), std::regex("read tcp 127\\.0\\.0\\.1:[0-9]+->" +
                                                              peer.addr() + ": i/o timeout")))
        << r.err->message();
  }
}

// The peer never reads, so the 64 MiB value fills the socket buffers and the write blocks until
// the 50 ms deadline. The timeout then stays on the connection as its Err().
TEST(ConnTest, AServerThatStopsReadingHitsTheWriteDeadline) {
  ScriptedPeer peer({.reply = "", .reads = false});
  auto c = MustDial(peer.addr(), {DialWriteTimeout(50ms)});
  Response r = c->Do("SET", "k", std::string(64 << 20, 'v'));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->kind(), ErrorKind::kTimeout);
  EXPECT_TRUE(std::regex_match(r.err->message(), std::regex("write tcp 127\\.0\\.0\\.1:[0-9]+->" +
                                                            peer.addr() + ": i/o timeout")))
      << r.err->message();
  EXPECT_EQ(c->Err()->message(), r.err->message());
}

// A hang-up where a reply should start is "EOF"; one in the middle of a reply is "unexpected EOF".
// Both have kind kEOF.
TEST(ConnTest, APeerThatHangsUpGivesEOF) {
  struct Case {
    std::string reply;
    std::string want;
  } cases[] = {{"", "EOF"}, {"$10\r\nabc", "unexpected EOF"}, {"*2\r\n:1\r\n", "unexpected EOF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedPeer peer({.reply = c.reply, .close_after_reply = true});
    auto conn = MustDial(peer.addr());
    Response r = conn->Do("PING");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), c.want);
    EXPECT_EQ(r.err->kind(), ErrorKind::kEOF);
  }
}

// The peer's five replies answer A, B and C, then D, with one extra left over for Receive. Do
// returns D's integer with the first error, "ERR first"; "ERR third" is not reported.
TEST(ConnTest, PipelinedRepliesAndServerErrorsAreCounted) {
  ScriptedPeer peer({.reply = "-ERR first\r\n+OK\r\n-ERR third\r\n:5\r\n-ERR r\r\n"});
  auto c = MustDial(peer.addr());
  ASSERT_TRUE(c->Send("A"));
  ASSERT_TRUE(c->Send("B"));
  ASSERT_TRUE(c->Send("C"));
  Response r = c->Do("D");  // reads the three pending replies and its own
  EXPECT_EQ(r.reply, Reply::Integer(5));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "ERR first");
  EXPECT_EQ(r.err->kind(), ErrorKind::kServerReply);
  EXPECT_FALSE(c->Err());  // a server error is not fatal

  Response rec = c->Receive();  // a server error reply comes back as the error, with no reply
  EXPECT_EQ(rec.reply, Reply::Nil());
  EXPECT_EQ(rec.err->message(), "ERR r");
}

// After Close, Do("") with nothing queued returns an ok Nil. A second Close fails with "kvwire:
// closed", which also becomes Err(), and real commands then fail.
TEST(ConnTest, EmptyCommandWithNothingPendingAndDoubleClose) {
  ScriptedPeer peer({.reply = "+OK\r\n"});
  auto c = MustDial(peer.addr());
  EXPECT_TRUE(c->Close());
  // Touching the closed network connection would fail; with nothing pending it is not touched.
  Response r = c->Do("");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.reply, Reply::Nil());
  Status again = c->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "kvwire: closed");
  EXPECT_EQ(c->Err()->message(), "kvwire: closed");
  EXPECT_TRUE(c->Do("PING").err);
}

// FreeTcpPort's port is used as the refused one. An address without a port fails while parsing,
// with kind kURL. The 2 s connect timeout bounds each dial.
TEST(ConnTest, DialFailuresSayWhatFailedAndCarryTheirKind) {
  const int closed_port = testing::FreeTcpPort();
  // A name with a label longer than 63 bytes cannot be put into a DNS query: the resolver refuses
  // it on this machine, so the test sends nothing off the machine and passes offline.
  const std::string no_such_host = std::string(64, 'a') + ".invalid";
  struct Case {
    std::string addr;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(closed_port),
       "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused",
       ErrorKind::kConnectionRefused},
      {no_such_host + ":6379", "dial tcp: lookup " + no_such_host + ": no such host",
       ErrorKind::kNameResolution},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address", ErrorKind::kURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto conn = Dial("tcp", c.addr, {DialConnectTimeout(2s)});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), c.want);
    EXPECT_EQ(conn.error().kind(), c.kind);
  }
}

// Servers that do not know AUTH echo the password in their error line, in many forms. The
// password's own letters (q, z, j, 7) occur nowhere in the rest of the reply, so any of them left
// in the error text is a leak.
TEST(ConnTest, APasswordEchoedInAnyFormNeverReachesTheError) {
  // Each echo is what the scripted server puts after the prefix. The error must keep the prefix,
  // contain "****", and hold none of the letters q, z, j or 7.
  const std::string prefix = "ERR unknown command 'AUTH', with args beginning with: ";
  const std::string long_password = "qz7 \"j\"\r\n" + std::string(300, 'q');
  struct Case {
    std::string name;
    std::string password;
    std::string echo;  // what follows the prefix on the error line
  } cases[] = {
      {"spaces and quotes as sent", "q z'7\"j ", "'q z'7\"j ' "},
      {"carriage return as sent", "qz\r7j", "'qz\r7j' "},
      {"line breaks made blanks", "qz\r\n7j\nqq", "'qz  7j qq' "},
      {"line breaks dropped", "qz\r\n7j", "'qz7j' "},
      {"line break ends the line", "qz\r\n7j", "'qz"},
      {"line break after a long part", "qzjq7\r\nj", "'qzjq7"},
      {"C escapes", "q\"z\r\n7\x01j", "\"q\\\"z\\r\\n7\\x01j\" "},
      {"single-quote escapes", "q'z\t7j", "'q\\'z\\t7j' "},
      {"Go escapes", "q\"z\f7\v", "\"q\\\"z\\f7\\v\" "},
      {"cut short", long_password, "'qz7 \"j\"  " + std::string(100, 'q') + "' "},
      {"cut short, escaped", long_password, "\"qz7 \\\"j\\\"\\r\\n" + std::string(100, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer hangs up after the error line, so Dial ends on the error instead of waiting for
    // more.
    ScriptedPeer peer({.reply = "-" + prefix + c.echo + "\r\n", .close_after_reply = true});
    auto failed = Dial("tcp", peer.addr(), {DialPassword(c.password), DialReadTimeout(10s)});
    ASSERT_FALSE(failed);
    const std::string text = failed.error().message();
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_NE(text.find("****"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("qzj7"), std::string::npos) << text;
  }
}

// The peer reads the TLS hello but never answers it, so only the 100 ms connect timeout ends the
// handshake, with kind kTimeout.
TEST(ConnTest, ATLSHandshakeThatNeverAnswersIsBoundedByTheConnectTimeout) {
  ScriptedPeer silent({.reply = ""});
  auto c = Dial("tcp", silent.addr(), {DialUseTLS(true), DialConnectTimeout(100ms)});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "tls: handshake with " + silent.addr() + ": i/o timeout");
  EXPECT_EQ(c.error().kind(), ErrorKind::kTimeout);
}

}  // namespace
}  // namespace pd::redis
