// What the API stand-in keeps of each request: the body decoded (gunzipped when the request says
// so) and one JSON line in the record file, keys in a fixed order:
//   {"method","path","query","headers","wire_bytes","gzip","body","json","conn"[,"error"]}
// "json" is the decoded body parsed, or null; "error" says why a body could not be decoded or
// read. Recorder is thread-safe: each line is appended with one write.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "http1.h"

namespace pd::standin {

struct Decoded {
  std::string body;  // the decoded text; the wire bytes when decoding failed
  bool gzip = false;
  std::string error;  // empty when the body decoded
};

// Gunzips a body whose Content-Encoding is gzip (bounded to kMaxBodyBytes of output); reports an
// encoding it does not decode.
Decoded DecodeBody(const Request& req);

// The record line of a request that arrived on connection number `conn`, with its "\n".
std::string RecordLine(const Request& req, const Decoded& decoded, uint64_t conn);

class Recorder {
 public:
  // Appends to `path` (none when empty); with `print`, also one short line per request on
  // standard output. Throws std::runtime_error when the file cannot be opened.
  Recorder(const std::string& path, bool print);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void Record(const Request& req, const Decoded& decoded, uint64_t conn);

 private:
  std::mutex mu_;  // serialises the writes to fd_ and to standard output
  int fd_ = -1;
  bool print_;
};

}  // namespace pd::standin
