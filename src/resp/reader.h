// The RESP2 reply reader: bytes in, whole replies out.
//
// Bytes are appended to one buffer (Feed, or PrepareWrite/CommitWrite to read a socket straight
// into it) and replies are parsed in place from that buffer. The reader is incremental: a reply
// that has not fully arrived is resumed where it stopped when more bytes come, so feeding one byte
// at a time costs no re-parsing of finished elements. It is bounded against a hostile peer:
// a line (status, error, integer, header) must end within 4096 bytes, a bulk length or an array
// count above 512 MiB is malformed, arrays nest at most kMaxDepth deep, one reply may hold at most
// a set number of bytes and elements (Limits), and memory grows only with the bytes that actually
// arrived, never with a declared length. A reader that failed stays failed. Not thread-safe: one
// reader per connection, used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "resp/reply.h"

namespace pd::redis {

// "kvwire: <what> (possible server error or unsupported concurrent read by application)", kind
// kProtocol.
Error ProtocolError(std::string_view what);

// What one reply may hold. INFO and CONFIG GET replies are about 10 KB and 500 elements; the
// defaults leave ample room while keeping a hostile peer from exhausting memory (a 3-byte
// element becomes a reply value some 24 times larger).
struct ReplyLimits {
  // Bytes on the wire, headers included.
  std::size_t max_bytes = 16 * 1024 * 1024;
  // Values of any kind, arrays and their elements alike.
  std::size_t max_elements = 256 * 1024;
};

class Reader {
 public:
  // A line including CR LF must be shorter than this.
  static constexpr std::size_t kMaxLine = 4096;
  // The largest bulk length or array count accepted (the server's own bulk limit).
  static constexpr int64_t kMaxLength = 512LL * 1024 * 1024;
  // The deepest array nesting accepted.
  static constexpr std::size_t kMaxDepth = 16;

  enum class State { kReply, kIncomplete, kFailed };

  explicit Reader(ReplyLimits limits = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Feed(std::string_view bytes);
  // Writable space of at least `min` bytes at the end of the buffer; CommitWrite(n) makes the
  // first n of them part of the input.
  std::span<char> PrepareWrite(std::size_t min);
  void CommitWrite(std::size_t n);

  // Parses the next reply into `out`. kIncomplete: more bytes are needed (nothing is lost);
  // kFailed: malformed input, see error().
  State Read(Reply& out);
  const std::optional<Error>& error() const { return err_; }

  // True while a reply has started but not finished, or unread bytes are buffered.
  bool MidReply() const { return start_ != end_ || !stack_.empty() || bulk_len_ >= 0; }

 private:
  struct Frame {
    Reply array;
    int64_t remaining;
  };
  enum class Step { kValue, kArrayOpened, kIncomplete, kFailed };

  Step ParseItem(Reply& item);
  Step ParseBulkPayload(Reply& item);
  Step OpenArray(int64_t count, Reply& item);
  // Moves start_ to `next`, counting the bytes against the reply's limit.
  Step Consume(std::size_t next);
  // Counts `n` more values against the reply's limit.
  Step CountElements(int64_t n);
  // Finds the line at start_; sets `line` (without CR LF) and `next` (just past its LF).
  Step FindLine(std::size_t from, std::string_view& line, std::size_t& next);
  Step Fail(std::string_view what);
  // Adds a finished value to the open arrays; true when it completed the outermost reply.
  bool Attach(Reply& item);
  void ReleaseIfIdle();

  const ReplyLimits limits_;
  std::size_t reply_bytes_ = 0;     // consumed so far by the reply being read
  std::size_t reply_elements_ = 0;  // values announced so far in the reply being read
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte fed
  int64_t bulk_len_ = -1;  // payload length of a bulk whose header was read, else -1
  std::vector<Frame> stack_;
  std::optional<Error> err_;
};

}  // namespace pd::redis
