/*
 * Parses RESP2 replies in place from one growable buffer, where start_ is the first unread byte
 * and end_ the end of the fed bytes. Bytes enter through Feed or PrepareWrite/CommitWrite. Read
 * calls ParseItem, which decodes one line or bulk payload at start_, and Attach folds each
 * finished value into the stack of open arrays until the outermost reply is whole. A bulk whose
 * header was consumed but whose payload has not arrived is kept in bulk_len_, so the next Read
 * resumes at the payload. Any failure stores err_, and every later Read returns kFailed.
 */
#include "resp/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace pd::redis {

namespace {

// Buffers larger than this are given back once a reply is finished, so one huge reply does not
// keep its memory for the life of the connection.
constexpr std::size_t kKeepBytes = 64 * 1024;
constexpr std::size_t kInitialBytes = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Error ProtocolError(std::string_view what) {
  return Error(fmt::format("kvwire: {} (possible server error or unsupported concurrent read by "
                           "application)",
                           what),
               ErrorKind::kProtocol);
}

Reader::Reader(ReplyLimits limits) : limits_(limits) {}

// The copy is skipped for empty input because, before any allocation, the span's pointer can be
// null, and memcpy must not get a null pointer even for zero bytes.
void Reader::Feed(std::string_view bytes) {
  std::span<char> space = PrepareWrite(bytes.size());
  if (!bytes.empty()) std::memcpy(space.data(), bytes.data(), bytes.size());
  CommitWrite(bytes.size());
}

// Compacts before it grows: if the tail is short and bytes before start_ are already consumed, the
// unread bytes move to the front. Only if that is still not enough does the buffer grow, to the
// largest of twice the capacity, the exact need and kInitialBytes. For example, cap 4096, end
// 4000, start 0 and min 200 give 8192.
std::span<char> Reader::PrepareWrite(std::size_t min) {
  if (cap_ - end_ < min && start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (cap_ - end_ < min) {
    std::size_t cap = std::max({cap_ * 2, end_ + min, kInitialBytes});
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  return {buf_.get() + end_, cap_ - end_};
}

void Reader::CommitWrite(std::size_t n) { end_ += std::min(n, cap_ - end_); }

// Loops until a whole reply is built: kArrayOpened goes straight on to the array's first element,
// and a value that only partly fills an open array goes on to the next one. On kIncomplete the
// open arrays stay on stack_ for the next call, and the per-reply counters reset only when a reply
// is handed out.
Reader::State Reader::Read(Reply& out) {
  if (err_) return State::kFailed;
  for (;;) {
    Reply item;
    switch (ParseItem(item)) {
      case Step::kIncomplete:
        return State::kIncomplete;
      case Step::kFailed:
        return State::kFailed;
      case Step::kArrayOpened:
        continue;
      case Step::kValue:
        if (Attach(item)) {
          out = std::move(item);
          reply_bytes_ = 0;
          reply_elements_ = 0;
          ReleaseIfIdle();
          return State::kReply;
        }
    }
  }
}

// Appends the value to the innermost open array; when that fills it, the array itself becomes the
// value for its parent. Example: for *2 *1 :1 :2, the :1 fills the inner array, which is popped
// and added to the outer one, whose count drops from 2 to 1, so false is returned.
bool Reader::Attach(Reply& item) {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    top.array.elements.push_back(std::move(item));
    if (--top.remaining > 0) return false;
    item = std::move(top.array);
    stack_.pop_back();
  }
  return true;
}

// Acts only when every fed byte is consumed: both indices return to zero, so new bytes land at the
// front without a memmove, and a buffer above kKeepBytes is freed.
void Reader::ReleaseIfIdle() {
  if (start_ != end_) return;
  start_ = end_ = 0;
  if (cap_ > kKeepBytes) {
    buf_.reset();
    cap_ = 0;
  }
}

Reader::Step Reader::Fail(std::string_view what) {
  err_ = ProtocolError(what);
  return Step::kFailed;
}

Reader::Step Reader::Consume(std::size_t next) {
  reply_bytes_ += next - start_;
  start_ = next;
  if (reply_bytes_ > limits_.max_bytes) {
    return Fail(fmt::format("reply larger than {} bytes", limits_.max_bytes));
  }
  return Step::kValue;
}

// Compares n with the budget left rather than adding first, so a large count cannot wrap the sum.
// reply_elements_ never exceeds max_elements, so the subtraction cannot underflow.
Reader::Step Reader::CountElements(int64_t n) {
  if (static_cast<uint64_t>(n) > limits_.max_elements - reply_elements_) {
    return Fail(fmt::format("reply of more than {} elements", limits_.max_elements));
  }
  reply_elements_ += static_cast<std::size_t>(n);
  return Step::kValue;
}

// Searches at most kMaxLine - 1 bytes for LF; with no LF, a full window fails and a shorter one
// waits for more bytes. For example, from 0 in "+OK\r\n" the LF is at 4, the line is "+OK" and
// next is 5.
Reader::Step Reader::FindLine(std::size_t from, std::string_view& line, std::size_t& next) {
  const std::size_t avail = end_ - from;
  const std::size_t window = std::min(avail, kMaxLine - 1);
  if (window == 0) return Step::kIncomplete;
  const char* begin = buf_.get() + from;
  const void* lf = std::memchr(begin, '\n', window);
  if (lf == nullptr) return avail >= kMaxLine - 1 ? Fail("long response line") : Step::kIncomplete;
  const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - begin);
  if (len == 0 || begin[len - 1] != '\r') return Fail("bad response line terminator");
  line = std::string_view(begin, len - 1);
  next = from + len + 1;
  return Step::kValue;
}

namespace {

// The two number forms of the protocol; an empty optional carries the failure text in `what`.
std::optional<int64_t> ParseLen(std::string_view p, std::string_view& what) {
  if (p.empty()) {
    what = "malformed length";
    return std::nullopt;
  }
  // The nil length -1 is the only negative accepted; any other '-' fails as an illegal byte.
  if (p == "-1") return -1;
  int64_t n = 0;
  for (char c : p) {
    if (!IsDigit(c)) {
      what = "illegal bytes in length";
      return std::nullopt;
    }
    n = n * 10 + (c - '0');
    if (n > Reader::kMaxLength) {
      what = "malformed length";
      return std::nullopt;
    }
  }
  return n;
}

std::optional<int64_t> ParseInt(std::string_view p, std::string_view& what) {
  what = "malformed integer";
  if (p.empty() || p == "-") return std::nullopt;
  const bool negative = p[0] == '-';
  if (negative) p.remove_prefix(1);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : p) {
    if (!IsDigit(c)) {
      what = "illegal bytes in length";
      return std::nullopt;
    }
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (limit - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  // Negation happens in unsigned arithmetic: for "-9223372036854775808", n is 2^63 and ~n + 1
  // keeps those bits, which convert to INT64_MIN with no signed overflow.
  return negative ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
}

}  // namespace

Reader::Step Reader::ParseItem(Reply& item) {
  if (bulk_len_ >= 0) return ParseBulkPayload(item);
  std::string_view line;
  std::size_t next = 0;
  if (Step s = FindLine(start_, line, next); s != Step::kValue) return s;
  if (line.empty()) return Fail("short response line");
  // The outermost value counts here; an array's elements count when it opens.
  if (stack_.empty()) {
    if (Step s = CountElements(1); s != Step::kValue) return s;
  }
  const std::string_view rest = line.substr(1);
  std::string_view what;
  std::optional<int64_t> n;
  switch (line[0]) {
    case '+':
    case '-':
      item.type = line[0] == '+' ? ReplyType::kStatus : ReplyType::kError;
      item.str.assign(rest);
      return Consume(next);
    case ':':
      if (n = ParseInt(rest, what); !n) return Fail(what);
      item.type = ReplyType::kInteger;
      item.integer = *n;
      return Consume(next);
    case '$':
    case '*':
      // The header is consumed before its count is used, so its bytes are charged even for nil; a
      // nil leaves item as Read built it, of type kNil.
      if (n = ParseLen(rest, what); !n) return Fail(what);
      if (Step s = Consume(next); s != Step::kValue) return s;
      if (*n < 0) return Step::kValue;  // the nil reply
      if (line[0] == '*') return OpenArray(*n, item);
      // Refused before its bytes arrive: a declared length over the limit never fits.
      if (static_cast<uint64_t>(*n) + 2 > limits_.max_bytes - reply_bytes_) {
        return Fail(fmt::format("reply larger than {} bytes", limits_.max_bytes));
      }
      // Keeping the length lets an incomplete payload resume without reparsing the header, whose
      // bytes are already consumed.
      bulk_len_ = *n;
      return ParseBulkPayload(item);
    default:
      return Fail("unexpected response line");
  }
}

Reader::Step Reader::ParseBulkPayload(Reply& item) {
  const auto n = static_cast<std::size_t>(bulk_len_);
  // Waits for the whole payload, then requires an empty line, the CR LF trailer, right after it.
  // For "$3\r\nabc\r\n", start_ is at 'a', the trailer is found at start_ + 3, and Consume charges
  // 5 bytes.
  if (end_ - start_ < n) return Step::kIncomplete;
  std::string_view trailer;
  std::size_t next = 0;
  if (Step s = FindLine(start_ + n, trailer, next); s != Step::kValue) return s;
  if (!trailer.empty()) return Fail("bad bulk string format");
  item.type = ReplyType::kBulk;
  item.str.assign(buf_.get() + start_, n);
  bulk_len_ = -1;
  return Consume(next);
}

Reader::Step Reader::OpenArray(int64_t count, Reply& item) {
  item.type = ReplyType::kArray;
  if (count == 0) return Step::kValue;
  if (stack_.size() >= kMaxDepth) return Fail("nesting too deep");
  if (Step s = CountElements(count); s != Step::kValue) return s;
  Frame& f = stack_.emplace_back(Frame{std::move(item), count});
  // Every element takes at least three bytes ("+\r\n"), so this never reserves for elements that
  // have not arrived yet.
  const auto arrived = static_cast<int64_t>((end_ - start_) / 3);
  f.array.elements.reserve(static_cast<std::size_t>(std::min(count, arrived)));
  return Step::kArrayOpened;
}

}  // namespace pd::redis
