#include "http1.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/text.h"

namespace pd::standin {

// ---------------------------------------------------------------------------------------------
// Stream

Stream::~Stream() {
  if (ssl_ == nullptr) return;
  // close_notify, so that a client reading a body up to the close sees a clean end
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  // SSL_shutdown is sent only after a completed handshake, but the session is freed either way;
  // the socket itself is left open.
  SSL_free(ssl_);
}

// SSL_accept returns 1 only on success, so 0 and negative results both count as a failed
// handshake.
bool Stream::Handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }

// Returns the next line from the buffer, refilling until a '\n' shows up within max bytes or max
// unread bytes pile up without one. Example: with max 10 and a buffer holding "abc\r\n", nl is 3,
// 3 < 10, so "abc" is returned and pos_ moves to 5.
std::optional<std::string> Stream::ReadLine(std::size_t max, bool* too_long) {
  *too_long = false;
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    // A line whose text before '\n' is exactly max bytes fails this test. Example: with max 5 and
    // "abcde\n", 5 is not below 5, and the check below then reports it as too long.
    if (nl != std::string::npos && nl - pos_ < max) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // More data cannot help once max unread bytes hold no acceptable '\n'; this also covers a '\n'
    // that lies beyond max.
    if (buf_.size() - pos_ >= max) {
      *too_long = true;
      return std::nullopt;
    }
    // End of stream or a read error gives nullopt with *too_long still false, and any partial line
    // stays buffered.
    if (!Fill()) return std::nullopt;
  }
}

// *out is appended to only after all n bytes are buffered, so it is left unchanged when the stream
// ends early.
bool Stream::ReadExact(std::size_t n, std::string* out) {
  while (buf_.size() - pos_ < n) {
    if (!Fill()) return false;
  }
  out->append(buf_, pos_, n);
  pos_ += n;
  return true;
}

// SSL_write and send may take only part of the data, so the loop keeps going on the remainder. A
// zero result counts as failure.
bool Stream::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    // A plain-socket send interrupted by a signal is retried. MSG_NOSIGNAL makes a closed peer
    // return an error rather than raise SIGPIPE.
    if (n < 0 && ssl_ == nullptr && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends close_notify (after a finished handshake), half-closes the socket, then drains it with raw
// recv. Without TLS decoding the received bytes are just discarded.
void Stream::Linger(std::chrono::milliseconds limit) {
  if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ::shutdown(fd_, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[16384];
  // The byte cap is checked once per read, so up to one chunk beyond kMaxBodyBytes may be read
  // before the loop stops.
  for (std::size_t total = 0; total < kMaxBodyBytes;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // The receive timeout is recomputed from the time left on each pass. Example: 1500000 µs left
    // gives tv {1, 500000}.
    timeval tv{static_cast<time_t>(left.count() / 1000000),
               static_cast<suseconds_t>(left.count() % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the client closed. A negative result also covers the SO_RCVTIMEO timeout, which
    // ends the linger.
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

// Consumed bytes are dropped first, so that buf_ does not grow across the many requests of a
// kept-alive connection. Each call then does a single read of at most 16384 bytes.
bool Stream::Fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[16384];
  for (;;) {
    ssize_t n =
        ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && ssl_ == nullptr && errno == EINTR) continue;
    // For TLS, every SSL_read result of zero or below ends the read, with no retry.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

std::optional<std::string> Request::Header(std::string_view name) const {
  // Linear scan in arrival order: for a repeated header the first value wins, and a copy is
  // returned.
  for (const auto& [n, v] : headers) {
    if (text::EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

namespace {

// Shared by head and trailer reading; the messages restate kMaxHeadBytes and kMaxBodyBytes.
const Refusal kHeadTooLarge{431, "request head exceeds 65536 bytes"};
const Refusal kBodyTooLarge{413, "request body exceeds 16777216 bytes"};

// Needs exactly two single spaces. Example: "GET /a?b=1 HTTP/1.1" gives method "GET", path "/a",
// query "b=1". A doubled space leaves an empty target and is rejected, and *req is untouched on
// failure.
bool ParseRequestLine(const std::string& line, Request* req) {
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  // sp2 is also npos when sp1 is, so one test covers a missing first or second space.
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return false;
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);
  if (method.empty() || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return false;
  }
  // Only the first '?' splits; with none, substr(0, npos) keeps the whole target as the path.
  std::size_t q = target.find('?');
  req->method = std::move(method);
  req->version = std::move(version);
  req->path = target.substr(0, q);
  req->query = q == std::string::npos ? "" : target.substr(q + 1);
  return true;
}

// The name is everything before the first colon and must be non-empty with no space or tab, so
// "Host : x" is refused. The value is trimmed, and duplicate names are all kept.
bool ParseHeaderLine(std::string_view line, HeaderList* headers) {
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return false;
  headers->emplace_back(std::string(name), std::string(text::TrimSpace(line.substr(colon + 1))));
  return true;
}

// Reads the request line and the headers, at most kMaxHeadBytes in all.
ReadOutcome ReadHead(Stream& in, Request* req, Refusal* refusal) {
  // One budget covers the request line and all header lines. Each line costs its length plus 2 for
  // the line end, even when only "\n" was sent.
  std::size_t budget = kMaxHeadBytes;
  bool too_long = false;
  std::optional<std::string> line;
  do {  // blank lines before a request are allowed
    line = in.ReadLine(budget, &too_long);
  } while (line && line->empty());
  if (!line) {
    // End of stream before any request line, including after blank lines only, counts as the
    // client closing between requests rather than an error.
    if (!too_long) return ReadOutcome::kClosed;
    *refusal = kHeadTooLarge;
    return ReadOutcome::kRefused;
  }
  if (!ParseRequestLine(*line, req)) {
    *refusal = {400, "bad request line"};
    return ReadOutcome::kRefused;
  }
  // std::min keeps the unsigned budget from wrapping. Once it reaches 0, every later ReadLine
  // reports too_long, even for the blank line that ends the head. Example: a 20-byte request line
  // leaves 65514.
  budget -= std::min(budget, line->size() + 2);
  for (;;) {
    line = in.ReadLine(budget, &too_long);
    if (!line) {
      *refusal = too_long ? kHeadTooLarge : Refusal{400, "connection closed inside the head"};
      return ReadOutcome::kRefused;
    }
    if (line->empty()) return ReadOutcome::kRequest;
    // Charged before the line is parsed; a malformed line is refused either way.
    budget -= std::min(budget, line->size() + 2);
    if (!ParseHeaderLine(*line, &req->headers)) {
      *refusal = {400, "bad header line"};
      return ReadOutcome::kRefused;
    }
  }
}

// Has no sign, spaces or prefix. Example: "1A" in base 16 gives 1*16+10 = 26. The 15-digit cap
// keeps 16^15-1 within a 64-bit size_t, so the loop cannot overflow there.
std::optional<std::size_t> ParseSize(std::string_view digits, int base) {
  if (digits.empty() || digits.size() > 15) return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    auto u = static_cast<unsigned char>(c);
    int d = std::isdigit(u)                  ? c - '0'
            : base == 16 && std::isxdigit(u) ? std::tolower(u) - 'a' + 10
                                             : -1;
    if (d < 0) return std::nullopt;
    n = n * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return n;
}

// Trailer fields are read and dropped.
bool SkipTrailer(Stream& in, Refusal* refusal) {
  bool too_long = false;
  // Starts a fresh 64 KiB budget, separate from the one used for the head.
  for (std::size_t budget = kMaxHeadBytes;;) {
    std::optional<std::string> line = in.ReadLine(budget, &too_long);
    if (!line) {
      *refusal = too_long ? kHeadTooLarge : Refusal{400, "bad chunked trailer"};
      return false;
    }
    if (line->empty()) return true;
    budget -= std::min(budget, line->size() + 2);
  }
}

// A chunk-size line may be at most 1024 bytes, and extensions after ';' are ignored. Example:
// "1a;x=1" gives 26. A line that is too long and a closed stream both count as a bad size line.
bool ReadChunkedBody(Stream& in, std::string* body, Refusal* refusal) {
  bool too_long = false;
  for (;;) {
    std::optional<std::string> line = in.ReadLine(1024, &too_long);
    std::optional<std::size_t> size;
    if (line)
      size = ParseSize(text::TrimSpace(std::string_view(*line).substr(0, line->find(';'))), 16);
    if (!size) {
      *refusal = {400, "bad chunk size line"};
      return false;
    }
    // Written as a subtraction so it cannot overflow; body->size() stays within kMaxBodyBytes
    // because every earlier chunk passed this check.
    if (*size > kMaxBodyBytes - body->size()) {
      *refusal = kBodyTooLarge;
      return false;
    }
    // A zero-size chunk is the last one; only the trailer follows it.
    if (*size == 0) return SkipTrailer(in, refusal);
    std::string crlf;
    // Every chunk must be followed by exactly "\r\n", so a bare "\n" is refused.
    if (!in.ReadExact(*size, body) || !in.ReadExact(2, &crlf) || crlf != "\r\n") {
      *refusal = {400, "bad chunk"};
      return false;
    }
  }
}

// A client that announced "Expect: 100-continue" waits for this before it sends the body.
bool SendContinue(Stream& io, const Request& req) {
  // Writes only for an Expect value of 100-continue, and returns false only when that write fails.
  auto expect = req.Header("Expect");
  return !expect || !text::EqualFold(text::TrimSpace(*expect), "100-continue") ||
         io.Write("HTTP/1.1 100 Continue\r\n\r\n");
}

// Transfer-Encoding takes precedence over Content-Length. Only the single value "chunked" is
// accepted, so "gzip, chunked" gets 501. With neither header there is no body.
bool ReadBody(Stream& io, Request* req, Refusal* refusal) {
  if (auto te = req->Header("Transfer-Encoding")) {
    if (!text::EqualFold(text::TrimSpace(*te), "chunked")) {
      *refusal = {501, "transfer encoding " + *te + " is not supported"};
      return false;
    }
    return SendContinue(io, *req) && ReadChunkedBody(io, &req->wire_body, refusal);
  }
  auto cl = req->Header("Content-Length");
  if (!cl) return true;
  std::optional<std::size_t> length = ParseSize(text::TrimSpace(*cl), 10);
  if (!length) {
    *refusal = {400, "bad Content-Length"};
    return false;
  }
  // Checked before reading anything, so an oversized body is refused without reading it.
  if (*length > kMaxBodyBytes) {
    *refusal = kBodyTooLarge;
    return false;
  }
  // An empty body sends no 100 Continue.
  if (*length == 0) return true;
  // A failed Continue write and an early close both get this message.
  if (!SendContinue(io, *req) || !io.ReadExact(*length, &req->wire_body)) {
    *refusal = {400, "connection closed inside the body"};
    return false;
  }
  return true;
}

// Compares the whole trimmed value, so "keep-alive, Upgrade" matches neither keep-alive nor close.
bool WantsKeepAlive(const Request& req) {
  // header must outlive the view that TrimSpace returns into it.
  std::string header = req.Header("Connection").value_or("");
  std::string_view connection = text::TrimSpace(header);
  if (req.version == "HTTP/1.0") return text::EqualFold(connection, "keep-alive");
  return !text::EqualFold(connection, "close");
}

}  // namespace

// keep_alive is set only after a good head, so a refused head leaves it at its default.
ReadOutcome ReadRequest(Stream& io, Request* req, Refusal* refusal) {
  ReadOutcome outcome = ReadHead(io, req, refusal);
  if (outcome != ReadOutcome::kRequest) return outcome;
  req->keep_alive = WantsKeepAlive(*req);
  return ReadBody(io, req, refusal) ? ReadOutcome::kRequest : ReadOutcome::kRefused;
}

// ---------------------------------------------------------------------------------------------
// Responses

std::string FormatResponse(const Request& req, const Response& resp, bool* keep_alive) {
  *keep_alive = req.keep_alive && !resp.close_delimited;
  // A copy, so that default headers can be added without changing resp; has() searches this copy
  // and so also sees those additions.
  HeaderList headers = resp.headers;
  auto has = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return text::EqualFold(h.first, name); });
  };
  // Counts filler that is not in the returned string but is written later by WriteFiller. Example:
  // body "{}" plus 1000 filler bytes gives Content-Length 1002.
  const std::size_t body_bytes = resp.body.size() + resp.filler_bytes;
  // Added for HEAD too, since body_bytes does not depend on the method.
  if (body_bytes > 0 && !has("Content-Type")) {
    headers.emplace_back("Content-Type", "application/json");
  }
  if (has("Content-Length")) {
    *keep_alive = false;  // the given length may be wrong on purpose: nothing can follow
  } else if (!resp.close_delimited) {
    // A close-delimited answer gets no length at all.
    headers.emplace_back("Content-Length", std::to_string(body_bytes));
  }
  // A caller's Connection header is kept as given, even if it disagrees with *keep_alive.
  if (!has("Connection")) {
    if (!*keep_alive) headers.emplace_back("Connection", "close");
    // HTTP/1.1 is persistent by default, so only a 1.0 client needs the explicit keep-alive.
    if (*keep_alive && req.version == "HTTP/1.0") headers.emplace_back("Connection", "keep-alive");
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  // A HEAD answer still carries the Content-Length of the body it leaves out.
  if (req.method != "HEAD") out += resp.body;
  return out;
}

bool WriteFiller(Stream& io, const Request& req, const Response& resp) {
  if (req.method == "HEAD") return true;
  // One 64 KiB block is reused for every write. Example: 150000 filler bytes go out as 65536,
  // 65536 and 18928.
  const std::string chunk(64 * 1024, 'x');
  for (std::size_t left = resp.filler_bytes; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    if (!io.Write(std::string_view(chunk).substr(0, n))) return false;
    left -= n;
  }
  return true;
}

// Linear lookup; a code not in the table, such as 418, gives "Status 418".
std::string StandardReason(int status) {
  static const std::pair<int, const char*> kReasons[] = {{100, "Continue"},
                                                         {200, "OK"},
                                                         {201, "Created"},
                                                         {202, "Accepted"},
                                                         {204, "No Content"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {303, "See Other"},
                                                         {304, "Not Modified"},
                                                         {307, "Temporary Redirect"},
                                                         {308, "Permanent Redirect"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {407, "Proxy Authentication Required"},
                                                         {408, "Request Timeout"},
                                                         {409, "Conflict"},
                                                         {413, "Payload Too Large"},
                                                         {429, "Too Many Requests"},
                                                         {431, "Request Header Fields Too Large"},
                                                         {500, "Internal Server Error"},
                                                         {501, "Not Implemented"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "Status " + std::to_string(status);
}

}  // namespace pd::standin
