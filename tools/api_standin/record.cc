/*
 * Turns each request into a record. DecodeBody gunzips a gzip body within the body limit, or notes
 * why it cannot decode the body. RecordLine builds one ordered JSON object holding the request,
 * the decoded body and the parsed JSON. Recorder::Record appends that line to the file under a
 * mutex and can print a one-line summary.
 */
#include "record.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "base/text.h"

namespace pd::standin {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Caps bracket nesting before JSON parsing, per the reason given above NestingWithin.
constexpr int kMaxJsonDepth = 512;

// The gunzipped body, or the reason it does not gunzip.
std::pair<std::string, std::string> Gunzip(const std::string& wire) {
  z_stream z{};
  // 16 + MAX_WBITS makes zlib accept only gzip framing, with its header and trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {"", "gunzip: cannot start zlib"};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(wire.data()));
  z.avail_in = static_cast<uInt>(wire.size());
  std::string out, error;
  char chunk[65536];
  for (int rc = Z_OK; error.empty();) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // Whatever was produced is kept even when this round ends in an error.
    out.append(chunk, sizeof chunk - z.avail_out);
    if (rc == Z_STREAM_END) {
      // Bytes after the end of the gzip stream, such as a second concatenated member, are an
      // error.
      if (z.avail_in != 0) error = "gunzip: data after the end of the gzip stream";
      break;
    }
    // Checked after appending, so out may exceed the limit by up to one chunk before it is
    // discarded.
    if (out.size() > kMaxBodyBytes) {
      error = "gunzip: decoded body exceeds 16777216 bytes";
    } else if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) {
      error = "gunzip: unexpected end of the gzip data";
    } else if (rc != Z_OK) {
      error = std::string("gunzip: ") + (z.msg != nullptr ? z.msg : "corrupt data");
    }
  }
  inflateEnd(&z);
  // On error the partial output is dropped; the caller falls back to the wire bytes.
  if (!error.empty()) out.clear();
  return {std::move(out), std::move(error)};
}

// Deeper nesting than a record needs is not parsed, so that writing the value back out cannot
// exhaust the stack.
bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Null for a failed decode, excess nesting or invalid JSON; allow_exceptions=false yields a
// discarded value instead of a throw.
OrderedJson ParsedBody(const Decoded& decoded) {
  if (!decoded.error.empty() || !NestingWithin(decoded.body, kMaxJsonDepth)) return nullptr;
  OrderedJson parsed = OrderedJson::parse(decoded.body, nullptr, false);
  return parsed.is_discarded() ? OrderedJson(nullptr) : parsed;
}

}  // namespace

Decoded DecodeBody(const Request& req) {
  std::string encoding(text::TrimSpace(req.Header("Content-Encoding").value_or("")));
  // Only a single coding name is recognised; "gzip, identity" falls through to the not-decoded
  // case.
  if (text::EqualFold(encoding, "gzip") || text::EqualFold(encoding, "x-gzip")) {
    auto [body, error] = Gunzip(req.wire_body);
    // gzip stays true with an error, and the body falls back to the wire bytes.
    if (!error.empty()) return {req.wire_body, true, error};
    return {body, true, ""};
  }
  if (!encoding.empty() && !text::EqualFold(encoding, "identity")) {
    return {req.wire_body, false, "content encoding " + encoding + " is not decoded"};
  }
  return {req.wire_body, false, ""};
}

std::string RecordLine(const Request& req, const Decoded& decoded, uint64_t conn) {
  OrderedJson headers = OrderedJson::array();
  // Headers become [name, value] pairs, keeping order and duplicates.
  for (const auto& [name, value] : req.headers) headers.push_back({name, value});
  OrderedJson line;
  line["method"] = req.method;
  line["path"] = req.path;
  line["query"] = req.query;
  line["headers"] = std::move(headers);
  line["wire_bytes"] = req.wire_body.size();
  line["gzip"] = decoded.gzip;
  line["body"] = decoded.body;
  line["json"] = ParsedBody(decoded);
  line["conn"] = conn;
  if (!decoded.error.empty()) line["error"] = decoded.error;
  // Bytes that are not UTF-8 become U+FFFD rather than making the line unwritable.
  return line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

// With an empty path fd_ stays -1 and Record writes only the optional summary.
Recorder::Recorder(const std::string& path, bool print) : print_(print) {
  if (path.empty()) return;
  // O_APPEND puts every write at the current end of the file.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
}

Recorder::~Recorder() {
  if (fd_ >= 0) ::close(fd_);
}

void Recorder::Record(const Request& req, const Decoded& decoded, uint64_t conn) {
  // The line is built before locking, so JSON formatting runs outside the mutex.
  std::string line = RecordLine(req, decoded, conn);
  std::lock_guard lock(mu_);
  // A failed or short write is reported on stderr and not retried.
  if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::fprintf(stderr, "api-standin: record write: %s\n", std::strerror(errno));
  }
  if (print_) {
    // Example: "POST /v1/x?a=1 conn=3 wire=120 gzip".
    std::printf("%s %s%s%s conn=%llu wire=%zu%s%s%s\n", req.method.c_str(), req.path.c_str(),
                req.query.empty() ? "" : "?", req.query.c_str(),
                static_cast<unsigned long long>(conn), req.wire_body.size(),
                decoded.gzip ? " gzip" : "",
                decoded.error.empty() ? "" : " error: ", decoded.error.c_str());
    // Flushed so each summary shows at once even when stdout is a pipe.
    std::fflush(stdout);
  }
}

}  // namespace pd::standin
