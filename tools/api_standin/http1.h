// The server side of HTTP/1.1 for the API stand-in: requests read from a socket or a TLS session
// (Content-Length and chunked bodies, "Expect: 100-continue"), bounded in size, and answers
// written with the framing the request allows (keep-alive, close-delimited bodies, HEAD).
// One Stream per connection; a Stream is used by one thread at a time.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pd::standin {

inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Bytes in and out of one connection, with TLS when `ssl` is not null (the Stream owns it; the
// socket stays the caller's).
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The TLS handshake; true at once without TLS.
  bool Handshake();
  // A line without its "\n" (and "\r"); nullopt at the end of the stream, or with `*too_long`
  // set when no line end came within `max` bytes.
  std::optional<std::string> ReadLine(std::size_t max, bool* too_long);
  // Appends exactly n bytes to *out; false when the stream ended first.
  bool ReadExact(std::size_t n, std::string* out);
  bool Write(std::string_view data);
  // Ends the sending side and reads on, discarding, until the client closes too, for at most
  // `limit` and kMaxBodyBytes: after a refusal the client may still be sending, and closing with
  // unread data would reset the connection and could lose the answer on the client's side.
  void Linger(std::chrono::milliseconds limit);

 private:
  bool Fill();

  int fd_;
  SSL* ssl_;
  std::string buf_;
  std::size_t pos_ = 0;
};

struct Request {
  std::string method, path, query, version;  // query: the raw text after "?"
  HeaderList headers;                        // as received, in order
  std::string wire_body;                     // as received, before any content decoding
  bool keep_alive = true;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Why a request could not be read whole: the answer's status and a message. The connection
// closes after that answer.
struct Refusal {
  int status = 400;
  std::string message;
};

enum class ReadOutcome { kRequest, kClosed, kRefused };

// Reads the next request. kClosed: the client closed the connection between requests.
// kRefused: *refusal says why; `req` holds what was read (an empty method when not even the
// request line was).
ReadOutcome ReadRequest(Stream& io, Request* req, Refusal* refusal);

struct Response {
  int status = 200;
  std::string reason = "OK";
  HeaderList headers;  // replace the default header of the same name
  std::string body;
  bool close_delimited = false;  // no Content-Length: the body ends where the connection closes
  // Filler bytes ("x") that follow `body`, made while they are written, so that an answer of any
  // size costs no memory to hold.
  std::size_t filler_bytes = 0;
};

// The answer's bytes for `req`; *keep_alive tells whether the connection may carry another
// request afterwards. Adds Content-Type application/json for a body, Content-Length, and
// Connection when the framing needs it; a HEAD answer has no body.
std::string FormatResponse(const Request& req, const Response& resp, bool* keep_alive);

// Writes the answer's filler bytes (none for HEAD); false when the stream broke.
bool WriteFiller(Stream& io, const Request& req, const Response& resp);

// "OK", "Not Found", ...; "Status N" for codes without a standard reason here.
std::string StandardReason(int status);

}  // namespace pd::standin
