// A local stand-in for the remote HTTPS API (and the parameter store's endpoint), for the demo and
// the tests. It listens on loopback only, speaks HTTP/1.1 with keep-alive over TLS (or plain),
// gunzips request bodies, appends one JSON line per request to a record file, and answers by
// the first matching rule of a rules file that it re-reads whenever the file changed.
//
//   api-standin [--listen 127.0.0.1:PORT] [--port-file FILE] [--cert FILE --key FILE]
//               [--ca-out FILE] [--plain] [--record FILE] [--rules FILE] [--print]
//
// Record line (keys in this order; "error" only when something went wrong with the body):
//   {"method":"POST","path":"/api/v2/events","query":"","headers":[["Host","..."],...],
//    "wire_bytes":123,"gzip":true,"body":"...","json":{...}|null,"conn":1,"error":"..."}
// "conn" numbers the connections from 1, so a reader can see which requests shared one.
//
// Rules file: a JSON array of objects; the first rule that matches answers; without a match the
// answer is 200 with an empty body. Matching: "method", "path" (exact; a trailing "*" makes it a
// prefix; a path with "?" is compared with path?query), "body_contains", "times" (the rule answers
// that many requests, then no longer matches; counts restart when the file changes). Answer:
// "status", "reason", "headers" ([[name, value], ...], replacing the default header of that
// name), "body" (a text, or any other JSON value written as JSON), "delay_ms", "redirect" (302
// unless "status" says otherwise, with that Location), "close" (close without answering),
// "close_delimited" (no Content-Length: the body ends where the connection closes).
//
// Once listening it writes the port and a newline to --port-file (atomically) and the line
// "listening on ADDR" to standard error. SIGTERM or SIGINT stop it: delays end early, open
// connections are closed, and it exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr int kMaxJsonDepth = 512;

// ---------------------------------------------------------------------------------------------
// Command line

struct Args {
  std::string listen = "127.0.0.1:0";
  std::string port_file, cert, key, ca_out, record, rules;
  bool plain = false;
  bool print = false;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "api-standin: %s\nusage: api-standin [--listen 127.0.0.1:PORT] [--port-file FILE] "
               "[--cert FILE --key FILE] [--ca-out FILE] [--plain] [--record FILE] "
               "[--rules FILE] [--print]\n",
               why.c_str());
  std::exit(2);
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "api-standin: %s\n", what.c_str());
  std::exit(1);
}

Args ParseArgs(int argc, char** argv) {
  Args args;
  const std::pair<std::string_view, std::string*> valued[] = {
      {"--listen", &args.listen}, {"--port-file", &args.port_file}, {"--cert", &args.cert},
      {"--key", &args.key},       {"--ca-out", &args.ca_out},       {"--record", &args.record},
      {"--rules", &args.rules}};
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--plain" || flag == "--print") {
      (flag == "--plain" ? args.plain : args.print) = true;
      continue;
    }
    auto it = std::find_if(std::begin(valued), std::end(valued),
                           [&](const auto& v) { return v.first == flag; });
    if (it == std::end(valued)) Usage("unknown option " + std::string(flag));
    if (i + 1 >= argc) Usage(std::string(flag) + " needs a value");
    *it->second = argv[++i];
  }
  if (args.cert.empty() != args.key.empty()) Usage("--cert and --key go together");
  if (args.plain && (!args.cert.empty() || !args.ca_out.empty())) {
    Usage("--plain takes no certificate options");
  }
  if (!args.cert.empty() && !args.ca_out.empty()) Usage("--ca-out is for a self-made CA only");
  return args;
}

// Readers polling for the file never see it half written.
void WriteFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "we");
  bool ok = f != nullptr && std::fwrite(content.data(), 1, content.size(), f) == content.size();
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    Die("write " + path + ": " + std::strerror(errno));
  }
}

// ---------------------------------------------------------------------------------------------
// TLS: a given certificate, or a throwaway CA and a server certificate made here

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void DieTls(const std::string& what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  Die(what + ": " + buf);
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) DieTls("certificate extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null) with `issuer_key`.
CertPtr MakeCertificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  BIGNUM* serial = BN_new();
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  AddExtension(x, signer, NID_subject_key_identifier, "hash");
  AddExtension(x, signer, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(x, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) DieTls("sign certificate");
  return cert;
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

SSL_CTX* NewServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) DieTls("TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  return ctx;
}

SSL_CTX* TlsFromFiles(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = NewServerContext();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) DieTls("load " + cert);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) DieTls("load " + key);
  return ctx;
}

// The CA's PEM goes to `ca_out` (when given) so that clients can verify the server.
SSL_CTX* TlsSelfMade(const std::string& ca_out) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) DieTls("generate key");
  CertPtr ca = MakeCertificate(ca_key.get(), "api-standin test CA", nullptr, ca_key.get());
  CertPtr server = MakeCertificate(server_key.get(), "localhost", ca.get(), ca_key.get());
  SSL_CTX* ctx = NewServerContext();
  if (SSL_CTX_use_certificate(ctx, server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, server_key.get()) != 1) {
    DieTls("use the self-made certificate");
  }
  if (!ca_out.empty()) WriteFileAtomically(ca_out, CertificatePem(ca.get()));
  return ctx;
}

// ---------------------------------------------------------------------------------------------
// One client connection: bytes in and out over a socket, with or without TLS

class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ == nullptr) return;
    // close_notify, so that a client reading a body up to the close sees a clean end
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool Handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }

  // A line without its "\n" (and "\r"); nullopt at the end of the stream. `too_long` is set when
  // no line end came within `max` bytes.
  std::optional<std::string> ReadLine(std::size_t max, bool* too_long) {
    *too_long = false;
    for (;;) {
      std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos && nl - pos_ < max) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() - pos_ >= max) {
        *too_long = true;
        return std::nullopt;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  bool ReadExact(std::size_t n, std::string* out) {
    while (buf_.size() - pos_ < n) {
      if (!Fill()) return false;
    }
    out->append(buf_, pos_, n);
    pos_ += n;
    return true;
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && ssl_ == nullptr && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  bool Fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[16384];
    for (;;) {
      ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                                  : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && ssl_ == nullptr && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  SSL* ssl_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// HTTP/1.1 requests

struct Request {
  std::string method, path, query, version;
  HeaderList headers;
  std::string wire_body;  // as received, before any content decoding
  bool keep_alive = true;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return std::nullopt;
  }
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Why a request could not be read whole; the connection closes after this answer.
struct Refusal {
  int status;
  std::string message;
};

enum class ReadOutcome { kRequest, kClosed, kRefused };

bool ParseRequestLine(const std::string& line, Request* req) {
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return false;
  req->method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req->version = line.substr(sp2 + 1);
  if (req->method.empty() || target.empty() || req->version.rfind("HTTP/1.", 0) != 0) return false;
  std::size_t q = target.find('?');
  req->path = target.substr(0, q);
  req->query = q == std::string::npos ? "" : target.substr(q + 1);
  return true;
}

bool ParseHeaderLine(std::string_view line, HeaderList* headers) {
  std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return false;
  headers->emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  return true;
}

// Reads the request line and the headers, at most kMaxHeadBytes in all.
ReadOutcome ReadHead(Stream& in, Request* req, Refusal* refusal) {
  std::size_t budget = kMaxHeadBytes;
  bool too_long = false;
  std::optional<std::string> line;
  do {  // blank lines before a request are allowed
    line = in.ReadLine(budget, &too_long);
  } while (line && line->empty());
  if (!line) {
    if (!too_long) return ReadOutcome::kClosed;
    *refusal = {431, "request head exceeds 65536 bytes"};
    return ReadOutcome::kRefused;
  }
  if (!ParseRequestLine(*line, req)) {
    *refusal = {400, "bad request line"};
    return ReadOutcome::kRefused;
  }
  budget -= std::min(budget, line->size() + 2);
  for (;;) {
    line = in.ReadLine(budget, &too_long);
    if (!line) {
      *refusal = too_long ? Refusal{431, "request head exceeds 65536 bytes"}
                          : Refusal{400, "connection closed inside the request head"};
      return ReadOutcome::kRefused;
    }
    if (line->empty()) return ReadOutcome::kRequest;
    budget -= std::min(budget, line->size() + 2);
    if (!ParseHeaderLine(*line, &req->headers)) {
      *refusal = {400, "bad header line"};
      return ReadOutcome::kRefused;
    }
  }
}

std::optional<std::size_t> ParseSize(std::string_view digits, int base) {
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                : -1;
    if (d < 0) return std::nullopt;
    n = n * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return n;
}

const Refusal kTooLarge{413, "request body exceeds 16777216 bytes"};

bool ReadChunkedBody(Stream& in, std::string* body, Refusal* refusal) {
  bool too_long = false;
  for (;;) {
    std::optional<std::string> line = in.ReadLine(1024, &too_long);
    std::optional<std::size_t> size;
    if (line) size = ParseSize(Trim(std::string_view(*line).substr(0, line->find(';'))), 16);
    if (!size) {
      *refusal = {400, "bad chunk size line"};
      return false;
    }
    if (*size > kMaxBodyBytes - body->size()) {
      *refusal = kTooLarge;
      return false;
    }
    std::string crlf;
    if (*size == 0) break;
    if (!in.ReadExact(*size, body) || !in.ReadExact(2, &crlf) || crlf != "\r\n") {
      *refusal = {400, "bad chunk"};
      return false;
    }
  }
  for (std::size_t budget = kMaxHeadBytes;;) {  // trailer fields are read and dropped
    std::optional<std::string> line = in.ReadLine(budget, &too_long);
    if (!line) {
      *refusal = {400, "bad chunked trailer"};
      return false;
    }
    if (line->empty()) return true;
    budget -= std::min(budget, line->size() + 2);
  }
}

// A client that announced "Expect: 100-continue" waits for this before it sends the body.
bool SendContinue(Stream& io, const Request& req) {
  auto expect = req.Header("Expect");
  return !expect || !EqualsNoCase(*expect, "100-continue") ||
         io.Write("HTTP/1.1 100 Continue\r\n\r\n");
}

bool ReadBody(Stream& io, Request* req, Refusal* refusal) {
  auto te = req->Header("Transfer-Encoding");
  if (te) {
    if (!EqualsNoCase(Trim(*te), "chunked")) {
      *refusal = {501, "transfer encoding " + *te + " is not supported"};
      return false;
    }
    return SendContinue(io, *req) && ReadChunkedBody(io, &req->wire_body, refusal);
  }
  auto cl = req->Header("Content-Length");
  if (!cl) return true;
  std::optional<std::size_t> length = ParseSize(Trim(*cl), 10);
  if (!length) {
    *refusal = {400, "bad Content-Length"};
    return false;
  }
  if (*length > kMaxBodyBytes) {
    *refusal = kTooLarge;
    return false;
  }
  if (*length == 0) return true;
  if (!SendContinue(io, *req) || !io.ReadExact(*length, &req->wire_body)) {
    *refusal = {400, "connection closed inside the request body"};
    return false;
  }
  return true;
}

bool WantsKeepAlive(const Request& req) {
  std::string connection = req.Header("Connection").value_or("");
  if (req.version == "HTTP/1.0") return EqualsNoCase(Trim(connection), "keep-alive");
  return !EqualsNoCase(Trim(connection), "close");
}

ReadOutcome ReadRequest(Stream& io, Request* req, Refusal* refusal) {
  ReadOutcome outcome = ReadHead(io, req, refusal);
  if (outcome != ReadOutcome::kRequest) return outcome;
  req->keep_alive = WantsKeepAlive(*req);
  return ReadBody(io, req, refusal) ? ReadOutcome::kRequest : ReadOutcome::kRefused;
}

// ---------------------------------------------------------------------------------------------
// Body decoding and the record line

// The gunzipped body, or the reason it does not gunzip. Output is bounded like a wire body.
std::pair<std::string, std::string> Gunzip(const std::string& wire) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {"", "gunzip: cannot start zlib"};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(wire.data()));
  z.avail_in = static_cast<uInt>(wire.size());
  std::string out;
  char chunk[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (out.size() > kMaxBodyBytes) rc = Z_MEM_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) rc = Z_DATA_ERROR + 100;  // input ended early
  }
  std::string error;
  if (rc == Z_MEM_ERROR) {
    error = "gunzip: decoded body exceeds 16777216 bytes";
  } else if (rc == Z_DATA_ERROR + 100) {
    error = "gunzip: unexpected end of the gzip data";
  } else if (rc != Z_STREAM_END) {
    error = std::string("gunzip: ") + (z.msg != nullptr ? z.msg : "corrupt data");
  } else if (z.avail_in != 0) {
    error = "gunzip: data after the end of the gzip stream";
  }
  inflateEnd(&z);
  return {error.empty() ? out : "", error};
}

// Deeper nesting than a record needs is refused before parsing, so writing the value back out
// cannot exhaust the stack.
bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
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

struct Decoded {
  std::string body;
  bool gzip = false;
  std::string error;
};

Decoded DecodeBody(const Request& req) {
  std::string encoding(Trim(req.Header("Content-Encoding").value_or("")));
  if (EqualsNoCase(encoding, "gzip") || EqualsNoCase(encoding, "x-gzip")) {
    auto [body, error] = Gunzip(req.wire_body);
    if (!error.empty()) return {req.wire_body, true, error};
    return {body, true, ""};
  }
  if (!encoding.empty() && !EqualsNoCase(encoding, "identity")) {
    return {req.wire_body, false, "content encoding " + encoding + " is not decoded"};
  }
  return {req.wire_body, false, ""};
}

std::string RecordLine(const Request& req, const Decoded& decoded, uint64_t conn) {
  OrderedJson headers = OrderedJson::array();
  for (const auto& [name, value] : req.headers) headers.push_back({name, value});
  OrderedJson line;
  line["method"] = req.method;
  line["path"] = req.path;
  line["query"] = req.query;
  line["headers"] = std::move(headers);
  line["wire_bytes"] = req.wire_body.size();
  line["gzip"] = decoded.gzip;
  line["body"] = decoded.body;
  line["json"] = nullptr;
  if (decoded.error.empty() && NestingWithin(decoded.body, kMaxJsonDepth)) {
    line["json"] = OrderedJson::parse(decoded.body, nullptr, false);
    if (line["json"].is_discarded()) line["json"] = nullptr;
  }
  line["conn"] = conn;
  if (!decoded.error.empty()) line["error"] = decoded.error;
  return line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

class Recorder {
 public:
  Recorder(const std::string& path, bool print) : print_(print) {
    if (path.empty()) return;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) Die("open " + path + ": " + std::strerror(errno));
  }
  ~Recorder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // One write per line, so a reader sees whole lines only.
  void Record(const Request& req, const Decoded& decoded, uint64_t conn) {
    std::string line = RecordLine(req, decoded, conn);
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::fprintf(stderr, "api-standin: record write: %s\n", std::strerror(errno));
    }
    if (print_) {
      std::printf("%s %s%s%s conn=%llu wire=%zu%s%s%s\n", req.method.c_str(), req.path.c_str(),
                  req.query.empty() ? "" : "?", req.query.c_str(),
                  static_cast<unsigned long long>(conn), req.wire_body.size(),
                  decoded.gzip ? " gzip" : "",
                  decoded.error.empty() ? "" : " error: ", decoded.error.c_str());
      std::fflush(stdout);
    }
  }

 private:
  std::mutex mu_;  // guards the writes to fd_ and standard output
  int fd_ = -1;
  bool print_;
};

// ---------------------------------------------------------------------------------------------
// Answer rules

struct Rule {
  std::optional<std::string> method, path, body_contains;
  std::optional<uint64_t> times;  // answers left; none: unlimited
  int status = 200;
  std::string reason = "OK";
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::string redirect;
  bool close = false;
  bool close_delimited = false;
};

std::string StandardReason(int status) {
  static const std::pair<int, const char*> kReasons[] = {{200, "OK"},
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

// Throws nlohmann's type errors for members of the wrong kind.
Rule ParseRule(const Json& j) {
  static const std::set<std::string> kKeys = {
      "method",  "path", "body_contains", "times",    "status", "reason",
      "headers", "body", "delay_ms",      "redirect", "close",  "close_delimited"};
  if (!j.is_object()) throw std::runtime_error("a rule is not a JSON object");
  for (const auto& [key, value] : j.items()) {
    if (!kKeys.count(key)) throw std::runtime_error("unknown rule key \"" + key + "\"");
  }
  Rule r;
  if (j.contains("method")) r.method = j["method"].get<std::string>();
  if (j.contains("path")) r.path = j["path"].get<std::string>();
  if (j.contains("body_contains")) r.body_contains = j["body_contains"].get<std::string>();
  if (j.contains("times")) r.times = j["times"].get<uint64_t>();
  r.redirect = j.value("redirect", "");
  r.status = j.value("status", r.redirect.empty() ? 200 : 302);
  if (r.status < 100 || r.status > 999) throw std::runtime_error("status out of range");
  r.reason = j.value("reason", StandardReason(r.status));
  if (j.contains("headers")) r.headers = j["headers"].get<HeaderList>();
  if (j.contains("body"))
    r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  r.delay = std::chrono::milliseconds(j.value("delay_ms", uint64_t{0}));
  r.close = j.value("close", false);
  r.close_delimited = j.value("close_delimited", false);
  return r;
}

bool PathMatches(const std::string& pattern, const Request& req) {
  std::string target = pattern.find('?') != std::string::npos && !req.query.empty()
                           ? req.path + "?" + req.query
                           : req.path;
  if (!pattern.empty() && pattern.back() == '*') {
    return target.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  }
  return target == pattern;
}

bool Matches(const Rule& r, const Request& req, const std::string& body) {
  return (!r.method || *r.method == req.method) && (!r.path || PathMatches(*r.path, req)) &&
         (!r.body_contains || body.find(*r.body_contains) != std::string::npos) &&
         (!r.times || *r.times > 0);
}

// The rules file, re-read when its identity or modification time changed.
class RuleBook {
 public:
  explicit RuleBook(std::string path) : path_(std::move(path)) {}

  // The answer for a request; counts one use of a rule with "times".
  Rule Answer(const Request& req, const std::string& body) {
    std::lock_guard lock(mu_);
    Reload();
    if (!error_.empty()) {
      Rule broken;
      broken.status = 500;
      broken.reason = StandardReason(500);
      broken.body = "api-standin: rules file " + path_ + ": " + error_;
      return broken;
    }
    for (Rule& r : rules_) {
      if (!Matches(r, req, body)) continue;
      if (r.times) --*r.times;
      return r;
    }
    return Rule{};
  }

 private:
  void Reload() {
    struct stat st {};
    if (path_.empty() || ::stat(path_.c_str(), &st) != 0) {
      rules_.clear();
      error_.clear();
      loaded_ = {};
      return;
    }
    Signature now{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (now == loaded_) return;
    loaded_ = now;
    rules_.clear();
    error_.clear();
    try {
      FILE* f = std::fopen(path_.c_str(), "re");
      if (f == nullptr) throw std::runtime_error(std::strerror(errno));
      Json all = Json::parse(f);
      std::fclose(f);
      if (!all.is_array()) throw std::runtime_error("not a JSON array");
      for (const Json& j : all) rules_.push_back(ParseRule(j));
    } catch (const std::exception& e) {
      rules_.clear();
      error_ = e.what();
      std::fprintf(stderr, "api-standin: rules file %s: %s\n", path_.c_str(), e.what());
    }
  }

  struct Signature {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    time_t sec = 0;
    long nsec = 0;
    bool operator==(const Signature&) const = default;
  };

  const std::string path_;
  std::mutex mu_;  // guards everything below
  Signature loaded_;
  std::vector<Rule> rules_;
  std::string error_;  // why the current file cannot be used
};

// ---------------------------------------------------------------------------------------------
// The server: one thread per connection; stop closes everything and ends delays early

class Server {
 public:
  Server(SSL_CTX* tls, Recorder& recorder, RuleBook& rules)
      : tls_(tls), recorder_(recorder), rules_(rules) {}

  void Accept(int listen_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    uint64_t conn = ++connections_;
    std::thread([this, fd, conn] { Serve(fd, conn); }).detach();
  }

  // Wakes delayed answers, shuts every connection down and waits for their threads.
  void Stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_.empty(); });
  }

 private:
  void Serve(int fd, uint64_t conn) {
    {
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
      }
      Stream io(fd, ssl);
      if (io.Handshake()) ServeRequests(io, conn);
    }
    std::lock_guard lock(mu_);  // closed under the lock so Stop never shuts a reused number
    ::close(fd);
    open_.erase(fd);
    changed_.notify_all();
  }

  void ServeRequests(Stream& io, uint64_t conn) {
    for (;;) {
      Request req;
      Refusal refusal;
      ReadOutcome outcome = ReadRequest(io, &req, &refusal);
      if (outcome == ReadOutcome::kClosed) return;
      if (outcome == ReadOutcome::kRefused) {
        Refuse(io, req, refusal, conn);
        return;
      }
      Decoded decoded = DecodeBody(req);
      recorder_.Record(req, decoded, conn);
      if (!Answer(io, req, rules_.Answer(req, decoded.body))) return;
    }
  }

  // A request that was not read whole is recorded when its head was, with the reason.
  void Refuse(Stream& io, const Request& req, const Refusal& refusal, uint64_t conn) {
    if (!req.method.empty()) recorder_.Record(req, {"", false, refusal.message}, conn);
    Rule r;
    r.status = refusal.status;
    r.reason = StandardReason(refusal.status);
    r.body = refusal.message + "\n";
    r.headers = {{"Content-Type", "text/plain"}};
    Request closing = req;
    closing.keep_alive = false;
    Answer(io, closing, r);
  }

  // False when the connection is to be closed.
  bool Answer(Stream& io, const Request& req, const Rule& r) {
    if (r.delay.count() > 0 && !Delay(r.delay)) return false;
    if (r.close) return false;
    bool keep_alive = req.keep_alive && !r.close_delimited;
    HeaderList headers = r.headers;
    auto has = [&](std::string_view name) {
      return std::any_of(headers.begin(), headers.end(),
                         [&](const auto& h) { return EqualsNoCase(h.first, name); });
    };
    if (!r.redirect.empty() && !has("Location")) headers.emplace_back("Location", r.redirect);
    if (!r.body.empty() && !has("Content-Type")) {
      headers.emplace_back("Content-Type", "application/json");
    }
    if (has("Content-Length")) {
      keep_alive = false;  // the rule may lie about the length: nothing can follow on this line
    } else if (!r.close_delimited) {
      headers.emplace_back("Content-Length", std::to_string(r.body.size()));
    }
    if (!has("Connection")) {
      if (!keep_alive) headers.emplace_back("Connection", "close");
      if (keep_alive && req.version == "HTTP/1.0") headers.emplace_back("Connection", "keep-alive");
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (req.method != "HEAD") head += r.body;
    return io.Write(head) && keep_alive;
  }

  // False when the server stopped during the wait.
  bool Delay(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu_);
    return !changed_.wait_for(lock, delay, [&] { return stopping_; });
  }

  SSL_CTX* tls_;
  Recorder& recorder_;
  RuleBook& rules_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  bool stopping_ = false;
  std::set<int> open_;
  uint64_t connections_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Listening

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  return sa->sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
}

// Listens on HOST:PORT, loopback addresses only; returns the socket and the bound port.
std::pair<int, int> Listen(const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) Usage("--listen wants HOST:PORT");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) Usage("bad --listen " + addr);
  if (!IsLoopback(res->ai_addr)) Usage("--listen takes loopback addresses only: " + addr);
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    Die("listen " + addr + ": " + std::strerror(errno));
  }
  ::freeaddrinfo(res);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  int bound_port =
      ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return {fd, bound_port};
}

// The stop signals, taken from a descriptor so that no thread is interrupted by them.
int StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts, so all inherit it
  ::signal(SIGPIPE, SIG_IGN);
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) Die(std::string("signalfd: ") + std::strerror(errno));
  return fd;
}

void AcceptUntilStopped(int listen_fd, int signal_fd, Server& server) {
  for (;;) {
    pollfd fds[] = {{listen_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) server.Accept(listen_fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args = ParseArgs(argc, argv);
  int signal_fd = StopSignals();
  SSL_CTX* tls = nullptr;
  if (!args.plain)
    tls = args.cert.empty() ? TlsSelfMade(args.ca_out) : TlsFromFiles(args.cert, args.key);
  Recorder recorder(args.record, args.print);
  RuleBook rules(args.rules);
  Server server(tls, recorder, rules);
  auto [listen_fd, port] = Listen(args.listen);
  if (!args.port_file.empty()) WriteFileAtomically(args.port_file, std::to_string(port) + "\n");
  std::fprintf(stderr, "listening on %s port %d (%s)\n", args.listen.c_str(), port,
               args.plain ? "http" : "https");
  AcceptUntilStopped(listen_fd, signal_fd, server);
  ::close(listen_fd);
  server.Stop();
  if (tls != nullptr) SSL_CTX_free(tls);
  return 0;
}
