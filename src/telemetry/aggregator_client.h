// Destinations for telemetry bound to the local aggregator: a UDP address, a Unix stream socket
// path, or an in-memory sink for tests. The sender owns its client and uses it from one task;
// the Unix client also guards its connection with a lock so that Reset may come from elsewhere.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pd::aggregator {

class Client {
 public:
  virtual ~Client() = default;

  // The destination as text: "127.0.0.1:8034", a socket path, or "dummy".
  virtual std::string Addr() const = 0;
  virtual void Close() = 0;
  // True when every Write is one datagram (its size limits the message).
  virtual bool IsPacketOriented() const = 0;
  // Drops the connection after a failed write, so that the next Write starts afresh.
  virtual void Reset() = 0;
  // Sends `data`; gives the number of bytes sent, which may be short, or the error.
  virtual Result<std::size_t> Write(std::string_view data) = 0;

  // How a batch of messages went: the number sent whole and, when one failed, how many of its
  // bytes went out and the error (none for a short write without one).
  struct BatchResult {
    std::size_t whole = 0;
    std::size_t sent = 0;
    std::optional<Error> err;
  };
  // Sends several messages, stopping at the first that fails as Write would. A stream client sends
  // them with as few calls as it can; by default each is one Write.
  virtual BatchResult WriteBatch(std::span<const std::string_view> messages);
};

// The address that selects the in-memory client.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// How long a Unix client may wait for the aggregator: to be accepted into its full queue, and for
// one message to go out while it reads slowly or not at all (the time counts from the end of the
// message before it, or the start of the batch, however many calls it takes). The connect deadline
// stays well inside the 4 s address walk. The write deadline only tells a dead aggregator from a
// slow one: while the aggregator reads at all, the sender should wait for it and the samples queue
// behind it, so that the samplers wait too, in place of dropping a message and starting a fresh
// connection with an empty socket buffer, which loses samples the aggregator would have taken.
struct UnixDeadlines {
  std::chrono::milliseconds connect{1000};
  std::chrono::milliseconds write{10000};
};

// Makes a client. `network` is "auto" ("unix" when `address` begins with "/", else "udp"),
// "udp", "udp4", "udp6" or "unix". A UDP address is "host:port" ("[::1]:8034" for IPv6) and is
// resolved here; a Unix client connects on its first Write. A Unix connect that passes its
// deadline fails as any other ("UnixClient.Write: cannot connect", caused by "dial unix <path>:
// i/o timeout"); a write that passes its deadline fails with "write unix <path>: i/o timeout"
// (kind kTimeout) and drops the connection, as any failed write does.
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address,
                                          UnixDeadlines deadlines = {});

// Everything the in-memory clients of this process received so far, each write ending in a
// newline; the buffer is emptied. Thread-safe.
std::string TakeDummyOutput();

}  // namespace pd::aggregator
