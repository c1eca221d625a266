/*
 * Performs one HTTP/1.1 request per call through libcurl, on a pair of multi and easy handles that
 * each thread keeps and rebuilds when the settings generation changes. PerformOnThisThread
 * prepares the handles and builds a Transfer. Perform checks the headers, configures the easy
 * handle (method, trust, proxy, timeouts, callbacks) and hands it to Run, which drives the multi
 * handle and checks the deadline of each phase: dial, handshake, response head and overall. Header
 * and body callbacks fill a size-bounded Collected record, and socket callbacks track the
 * transfer's sockets so TCP setup is visible before libcurl reports a connection. Failures become
 * error texts worded like net/http and its dialer.
 */
#include "net/curl_transfer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include "base/hostport.h"
#include "base/text.h"
#include "log/log.h"
#include "net/xnet.h"

namespace pd::xnet {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Counts every header byte of the transfer, including interim and proxy status blocks; OnHeader
// aborts once the running total exceeds this.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// One thread's libcurl handles; rebuilt when the settings change so that no connection made
// under old settings is reused.
struct ThreadHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The settings generation these handles were created under; Prepare compares it with the
  // caller's.
  uint64_t generation = 0;
  // The sockets the current transfer opened and that are still open. libcurl reports a
  // connection only once TLS is up; these tell when TCP is.
  std::vector<int> new_sockets;

  ThreadHandles() = default;
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;
  ~ThreadHandles() { Close(); }

  // Pointers are nulled so a second Close does nothing and Prepare sees that no handles exist.
  void Close() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
  // With the same generation only the easy handle's options are reset, and the multi handle with
  // its pooled connections is kept for reuse; otherwise both are replaced. new_sockets is cleared
  // first so a previous transfer's sockets never count as this one's.
  void Prepare(uint64_t gen) {
    new_sockets.clear();
    if (multi && gen == generation) {
      curl_easy_reset(easy);
      return;
    }
    Close();
    multi = curl_multi_init();
    easy = curl_easy_init();
    // A handle that cannot be created is fatal, not a returned error.
    if (!multi || !easy) throw Panic("curl: cannot create a transfer handle");
    generation = gen;
  }

  // True once one of the transfer's new sockets has its TCP connection established.
  bool TcpConnected() const {
    // Any one socket is enough, since libcurl may try several addresses at once; TCP_INFO reads
    // the kernel's state of each.
    return std::any_of(new_sockets.begin(), new_sockets.end(), [](int fd) {
      tcp_info info{};
      socklen_t len = sizeof info;
      return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
             info.tcpi_state == TCP_ESTABLISHED;
    });
  }
};

// Socket callbacks; `user` is the thread's ThreadHandles, which outlives its connections.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  // SOCK_CLOEXEC keeps the socket out of programs started with exec; returning CURL_SOCKET_BAD
  // makes libcurl treat the attempt as failed.
  int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<ThreadHandles*>(user)->new_sockets.push_back(fd);
  return fd;
}

// The descriptor leaves the list before it is closed, so TcpConnected never queries a closed or
// reused number.
int OnCloseSocket(void* user, curl_socket_t fd) {
  auto& sockets = static_cast<ThreadHandles*>(user)->new_sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
  return close(fd);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return text::EqualFold(h.first, name); });
}

// Only letters, digits and the HTTP token symbols are accepted; an empty name is rejected.
bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// CR, LF and NUL would split or cut the line libcurl sends; the explicit length keeps the NUL
// inside the view.
bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The request's headers for libcurl, which adds none of its own ("Accept", "Expect") here.
Result<Slist> HeaderList(const Headers& headers) {
  Slist list;
  // Once the list is non-empty curl_slist_append returns the same head, so release must come first
  // or reset would free the list it is handed; on failure the old list stays owned and Panic is
  // thrown.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw Panic("curl: out of memory for headers");
    (void)list.release();
    list.reset(next);
  };
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name)) {
      return Error(fmt::format("net/http: invalid header field name {}", text::Quote(name)),
                   ErrorKind::kSyntax);
    }
    if (!ValidHeaderValue(value)) {
      return Error(fmt::format("net/http: invalid header field value for {}", text::Quote(name)),
                   ErrorKind::kSyntax);
    }
    // libcurl sends "Name;" as a header with an empty value, while "Name:" would remove the header
    // instead.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  // An empty "Name:" entry removes libcurl's default; with only Content-Type given the list ends
  // "Content-Type: x", "Accept:", "Expect:", so no 100-continue wait.
  if (!HasHeader(headers, "Accept")) append("Accept:");
  if (!HasHeader(headers, "Expect")) append("Expect:");
  return list;
}

// What the callbacks collect while the transfer runs.
struct Collected {
  HttpResponse response;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  size_t max_body_bytes = 0;  // the request's
  bool body_too_large = false;
  std::string last_status_line;  // the proxy's answer to CONNECT when the tunnel failed
};

// Every status line starts a new block (interim answers, the proxy's CONNECT reply), so earlier
// headers are dropped and only the final answer's remain. "HTTP/1.1 404 Not Found" gives status
// "404 Not Found" and code 404; a line with no space gives "" and 0.
void AddHeaderLine(Collected& c, std::string_view line) {
  HttpResponse& r = c.response;
  if (line.starts_with("HTTP/")) {
    c.last_status_line = std::string(line);
    r.headers.clear();
    size_t sp = line.find(' ');
    r.status = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    r.status_code = 0;
    for (size_t i = 0; i < 3 && i < r.status.size() && std::isdigit(r.status[i]); ++i) {
      r.status_code = r.status_code * 10 + (r.status[i] - '0');
    }
    return;
  }
  if (line.empty()) return;
  // A line starting with a blank continues the previous header and is joined with one space;
  // before any header it is parsed as a normal line.
  if ((line[0] == ' ' || line[0] == '\t') && !r.headers.empty()) {
    r.headers.back().second += " " + std::string(line.substr(line.find_first_not_of(" \t")));
    return;
  }
  // Lines without a colon are ignored; leading blanks of the value are stripped and the name is
  // kept as sent.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view value = line.substr(colon + 1);
  size_t first = value.find_first_not_of(" \t");
  value = first == std::string_view::npos ? "" : value.substr(first);
  r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

// libcurl passes one whole line at a time; returning a count other than n aborts the transfer, and
// the flag tells TransferError why. The line that crosses the cap is counted and rejected.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  size_t n = size * count;
  c->header_bytes += n;
  if (c->header_bytes > kMaxHeaderBytes) {
    c->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  AddHeaderLine(*c, line);
  return n;
}

// With max_body_bytes 1000 and 900 stored, a 200-byte chunk sets the flag and aborts; a body of
// exactly 1000 is accepted, and a cap of 0 rejects any non-empty chunk.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  size_t n = size * count;
  if (c->response.body.size() + n > c->max_body_bytes) {
    c->body_too_large = true;
    return 0;
  }
  c->response.body.append(data, n);
  return n;
}

// A refused option is treated as fatal; the option is printed by number.
template <class T>
void Set(CURL* easy, CURLoption option, T value) {
  if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
    throw Panic(fmt::format("curl: option {} refused: {}", static_cast<int>(option),
                            curl_easy_strerror(rc)));
  }
}

// HEAD uses NOBODY so libcurl waits for no body, and a bodiless GET stays a plain GET. Other
// methods use CUSTOMREQUEST, with POSTFIELDS set for any body and for POST and PUT, so an empty
// POST still sends a zero length. The explicit size keeps NUL bytes, and since libcurl does not
// copy POSTFIELDS the request must outlive the transfer.
void ApplyMethod(CURL* easy, const HttpRequest& request) {
  if (request.method == "HEAD") {
    Set(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.method == "GET" && request.body.empty()) {
    Set(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  Set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    Set(easy, CURLOPT_POSTFIELDS, request.body.data());
    Set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
}

// skip_certs disables peer and host checks for both the destination and an HTTPS proxy.
// override_os_certs points libcurl at the embedded bundle in memory (NOCOPY: its bytes are not
// copied) and clears file and directory paths so nothing else is read. Otherwise SSL_CERT_FILE and
// SSL_CERT_DIR, when set, replace libcurl's default locations.
void ApplyTrust(CURL* easy, const Trust& trust) {
  if (trust.skip_certs) {
    for (CURLoption o : {CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST,
                         CURLOPT_PROXY_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYHOST}) {
      Set(easy, o, 0L);
    }
  }
  if (trust.override_os_certs) {
    std::string_view pem = EmbeddedCaBundle();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
    Set(easy, CURLOPT_CAINFO_BLOB, &blob);
    Set(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    for (CURLoption o :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
      Set(easy, o, static_cast<const char*>(nullptr));
    }
    return;
  }
  std::string file = proxy::OsGetenv("SSL_CERT_FILE");
  std::string dir = proxy::OsGetenv("SSL_CERT_DIR");
  if (!file.empty()) {
    Set(easy, CURLOPT_CAINFO, file.c_str());
    Set(easy, CURLOPT_PROXY_CAINFO, file.c_str());
  }
  if (!dir.empty()) {
    Set(easy, CURLOPT_CAPATH, dir.c_str());
    Set(easy, CURLOPT_PROXY_CAPATH, dir.c_str());
  }
}

void ApplyProxy(CURL* easy, const Hop& hop) {
  // Explicit values, so libcurl never reads the proxy variables on its own.
  Set(easy, CURLOPT_NOPROXY, "");
  if (!hop.proxy) {
    Set(easy, CURLOPT_PROXY, "");
    return;
  }
  std::string url = hop.proxy->scheme + "://" + hop.proxy->host;
  Set(easy, CURLOPT_PROXY, url.c_str());
  const auto& auth = hop.proxy->auth;
  // SOCKS5 offers username and password only when credentials exist; HTTP proxies get Basic auth
  // below.
  if (hop.socks()) Set(easy, CURLOPT_SOCKS5_AUTH, auth ? CURLAUTH_BASIC : CURLAUTH_NONE);
  if (!auth) return;
  // Separate options keep the credentials out of the proxy URL, so they need no escaping.
  Set(easy, CURLOPT_PROXYUSERNAME, auth->User.c_str());
  Set(easy, CURLOPT_PROXYPASSWORD, auth->Password.c_str());
  if (!hop.socks()) Set(easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
}

void ApplyTimeouts(CURL* easy, const TransportTimeouts& t) {
  // The loop in Run holds each phase to its limit; this bounds the whole connect phase (TCP,
  // proxy handshake, TLS) as a backstop.
  Set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((t.dial + t.tls_handshake).count()));
  // Pooled connections idle longer than this are not reused.
  Set(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(t.idle.count()));
  Set(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  Set(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(t.keep_alive.count()));
  Set(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(t.keep_alive.count()));
}

// Holds references to the request, target and hop, which must outlive Perform; start is taken at
// construction, so dial and overall limits count from here.
struct Transfer {
  Transfer(const HttpRequest& r, const Target& tg, const Hop& h, const TransportTimeouts& to)
      : request(r), target(tg), hop(h), timeouts(to) {
    collected.max_body_bytes = r.max_body_bytes;
  }

  // Whether the first hop's TCP connection is up, and since when.
  std::optional<Clock::time_point> connected_at;

  const HttpRequest& request;
  const Target& target;
  const Hop& hop;
  TransportTimeouts timeouts;
  Collected collected;
  // Zeroed so Detail can tell whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point start = Clock::now();
};

// Socket callbacks get the thread's handles and the header and body callbacks the transfer's
// Collected. NOSIGNAL keeps libcurl from using signals in threaded use, redirects are not followed
// so a 3xx reaches the caller, and `headers` must stay alive until Run returns.
void Configure(ThreadHandles& h, Transfer& t, const Trust& trust, curl_slist* headers) {
  CURL* easy = h.easy;
  Set(easy, CURLOPT_CURLU, t.target.handle.get());
  Set(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  Set(easy, CURLOPT_OPENSOCKETDATA, &h);
  Set(easy, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
  Set(easy, CURLOPT_CLOSESOCKETDATA, &h);
  Set(easy, CURLOPT_NOSIGNAL, 1L);
  Set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Set(easy, CURLOPT_FOLLOWLOCATION, 0L);
  Set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Set(easy, CURLOPT_HTTPHEADER, headers);
  Set(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  Set(easy, CURLOPT_HEADERDATA, &t.collected);
  Set(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  Set(easy, CURLOPT_WRITEDATA, &t.collected);
  Set(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  ApplyMethod(easy, t.request);
  ApplyTrust(easy, trust);
  ApplyProxy(easy, t.hop);
  ApplyTimeouts(easy, t.timeouts);
}

// Which limit ran out.
enum class Expired { kNone, kDial, kHandshake, kResponseHeader, kOverall };

// Gives 0, read as not reached yet, when the value is unavailable; the _T values are microseconds.
curl_off_t TimeInfo(CURL* easy, CURLINFO info) {
  curl_off_t v = 0;
  curl_easy_getinfo(easy, info, &v);
  return v;
}

// The limit of the phase the transfer is in, as a point in time: connecting to the first hop,
// then its handshakes (proxy, TLS), then waiting for the response head once the request went out.
std::pair<Expired, Clock::time_point> PhaseDeadline(const ThreadHandles& h, Transfer& t) {
  auto after = [](Clock::time_point from, milliseconds limit) {
    return from + duration_cast<Clock::duration>(limit);
  };
  // A pretransfer time means connection and handshakes are done; the head limit counts from then,
  // so start T, pretransfer 250000 µs and a 10 s limit give T+10.25 s. Once the first byte arrives
  // only the overall limit applies.
  curl_off_t pretransfer = TimeInfo(h.easy, CURLINFO_PRETRANSFER_TIME_T);
  if (pretransfer > 0) {
    if (TimeInfo(h.easy, CURLINFO_STARTTRANSFER_TIME_T) > 0) return {Expired::kNone, {}};
    return {Expired::kResponseHeader,
            after(t.start + microseconds(pretransfer), t.timeouts.response_header)};
  }
  // connected_at is latched when the loop first sees TCP up, which can be up to one poll wait
  // late; until then the dial limit counts from start.
  if (!t.connected_at && h.TcpConnected()) t.connected_at = Clock::now();
  if (!t.connected_at) return {Expired::kDial, after(t.start, t.timeouts.dial)};
  return {Expired::kHandshake, after(*t.connected_at, t.timeouts.tls_handshake)};
}

// Drives the transfer until it ends or a limit runs out; the overall limit cancels it with the
// "Cancelling request" lines.
std::pair<CURLcode, Expired> Run(ThreadHandles& h, Transfer& t) {
  CURLM* multi = h.multi;
  CURL* easy = h.easy;
  auto overall = t.start + duration_cast<Clock::duration>(t.request.timeout);
  curl_multi_add_handle(multi, easy);
  for (;;) {
    int running = 0;
    // A multi error ends the loop; the result stays CURLE_FAILED_INIT unless a done message is
    // read.
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running == 0) break;
    auto now = Clock::now();
    auto [phase, deadline] = PhaseDeadline(h, t);
    // The phase limit is checked before the overall one, so when both expire together the phase
    // error is reported.
    if (phase != Expired::kNone && now >= deadline) {
      curl_multi_remove_handle(multi, easy);
      return {CURLE_OPERATION_TIMEDOUT, phase};
    }
    if (now >= overall) {
      log::Warnf("Cancelling request with uri {}", text::Quote(t.target.request_uri));
      auto cancel_start = Clock::now();
      curl_multi_remove_handle(multi, easy);
      log::Warnf("Request with uri {} successfully cancelled after {}",
                 text::Quote(t.target.request_uri),
                 text::FormatDuration(Clock::now() - cancel_start));
      return {CURLE_OPERATION_TIMEDOUT, Expired::kOverall};
    }
    auto next = phase == Expired::kNone ? overall : std::min(overall, deadline);
    // libcurl shortens the wait to its own timers; ours wake it at the next limit.
    auto wait = duration_cast<milliseconds>(next - now) + milliseconds(1);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  CURLcode result = CURLE_FAILED_INIT;
  int left = 0;
  // Every message is drained; only the done result of this easy handle counts.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  // Removing the handle leaves its connection in the multi pool for the next request on this
  // thread.
  curl_multi_remove_handle(multi, easy);
  return {result, Expired::kNone};
}

std::string Detail(const Transfer& t, CURLcode code) {
  // libcurl's specific message, when written, is preferred over the code's generic text.
  return t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
}

// Why the first hop could not be reached, as the dialer words it.
Error DialFailure(CURL* easy, const Transfer& t, const std::string& addr, CURLcode code,
                  Expired expired) {
  if (expired == Expired::kDial) {
    return Error(fmt::format("dial tcp {}: i/o timeout", addr), ErrorKind::kTimeout);
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    // Only the host is named, without port; the whole address is used when it cannot be split.
    auto host = SplitHostPort(addr);
    return Error(fmt::format("dial tcp: lookup {}: no such host", host ? host->host : addr),
                 ErrorKind::kNameResolution);
  }
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) {
    return Error::FromErrno(fmt::format("dial tcp {}: connect", addr), static_cast<int>(os_errno));
  }
  return Error(fmt::format("dial tcp {}: {}", addr, Detail(t, code)), ErrorKind::kNetwork);
}

// The failure to connect to the first hop, logged at DEBUG as the dialer would.
Error DialError(CURL* easy, const Transfer& t, CURLcode code, Expired expired) {
  // The first hop is the proxy when one is set, otherwise the destination.
  std::string addr = t.hop.proxy ? t.hop.proxy->host : t.target.HostPort();
  Error err = DialFailure(easy, t, addr, code, expired);
  // The transport dials the destination and HTTP proxies with the request's context; a SOCKS
  // proxy is reached by the plain dialer, without one.
  log::Debugf("Dial({}, tcp, {}, {}, {}) failed: {}", !t.hop.socks(), addr,
              text::FormatDuration(t.timeouts.dial), text::FormatDuration(std::chrono::seconds(0)),
              err);
  // Only HTTP proxies get the "proxyconnect tcp" prefix; SOCKS failures stay bare.
  if (t.hop.proxy && !t.hop.socks()) return err.Wrap("proxyconnect tcp");
  return err;
}

// The error of a limit that ran out.
Error LimitError(CURL* easy, const Transfer& t, CURLcode code, Expired expired) {
  switch (expired) {
    case Expired::kDial:
      return DialError(easy, t, code, expired);
    case Expired::kHandshake:
      // A SOCKS proxy in front of a plain http target has no TLS, so the handshake phase was the
      // SOCKS negotiation.
      if (t.hop.socks() && t.target.scheme == "http") {
        return Error(fmt::format("proxy: SOCKS5 proxy at {}: i/o timeout", t.hop.proxy->host),
                     ErrorKind::kTimeout);
      }
      return Error("net/http: TLS handshake timeout", ErrorKind::kTimeout);
    case Expired::kResponseHeader:
      return Error("net/http: timeout awaiting response headers", ErrorKind::kTimeout);
    case Expired::kOverall:
    case Expired::kNone:
      break;
  }
  // Status code 0 means no response head had arrived yet when the overall limit ran out.
  return Error(t.collected.response.status_code == 0
                   ? "net/http: request canceled (Client.Timeout exceeded while awaiting headers)"
                   : "net/http: request canceled (Client.Timeout or context cancellation while "
                     "reading body)",
               ErrorKind::kTimeout);
}

// A SOCKS5 proxy's failure, or an HTTP proxy's refusal to open the tunnel.
std::optional<Error> ProxyError(CURL* easy, const Transfer& t, CURLcode code) {
  if (!t.hop.proxy) return std::nullopt;
  if (t.hop.socks()) {
    // Only CURLE_PROXY carries a SOCKS reply code for Socks5Error.
    if (code != CURLE_PROXY) return std::nullopt;
    long px = 0;
    curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &px);
    return proxy::Socks5Error(px, t.hop.proxy->host, Detail(t, code));
  }
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // The CONNECT code is 0 when no tunnel was requested, so anything below 300 is no refusal.
  if (connect_code < 300) return std::nullopt;
  std::string_view line = t.collected.last_status_line;  // the proxy's status line
  // "HTTP/1.1 407 Proxy Authentication Required" yields "407 Proxy Authentication Required"; with
  // no space, npos+1 wraps to 0 and the whole line is used.
  return Error(
      fmt::format("proxyconnect: HTTP proxy at {} refused the tunnel to {}: {}", t.hop.proxy->host,
                  t.target.HostPort(), line.substr(std::min(line.find(' ') + 1, line.size()))),
      ErrorKind::kServerReply, static_cast<int>(connect_code));
}

Error TransferError(CURL* easy, const Transfer& t, CURLcode code, Expired expired) {
  // Limits come first since their code alone is a plain timeout; proxy refusals precede dial
  // errors, and the size flags precede the generic text because an abort by a callback only
  // reports a write error.
  if (expired != Expired::kNone) return LimitError(easy, t, code, expired);
  if (auto err = ProxyError(easy, t, code)) return *err;
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
      code == CURLE_COULDNT_RESOLVE_PROXY) {
    return DialError(easy, t, code, expired);
  }
  if (t.collected.headers_too_large) {
    return Error(fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                             kMaxHeaderBytes),
                 ErrorKind::kProtocol);
  }
  if (t.collected.body_too_large) {
    return Error(
        fmt::format("net/http: response body larger than {} bytes", t.request.max_body_bytes),
        ErrorKind::kProtocol);
  }
  ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNetwork;
  return Error(Detail(t, code), kind);
}

Result<HttpResponse> Perform(ThreadHandles& h, Transfer& t, const Trust& trust) {
  // Headers are checked before any option is set, so an invalid header fails without network
  // traffic; the list lives in this frame until Run returns.
  auto headers = HeaderList(t.request.headers);
  if (!headers) return headers.error();
  Configure(h, t, trust, headers->get());
  auto [code, expired] = Run(h, t);
  if (code != CURLE_OK || expired != Expired::kNone) {
    return TransferError(h.easy, t, code, expired);
  }
  HttpResponse response = std::move(t.collected.response);
  curl_off_t length = -1;
  curl_easy_getinfo(h.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // A length of -1 means the server announced none, and content_length is left unset.
  if (length >= 0) response.content_length = static_cast<uint64_t>(length);
  return response;
}

}  // namespace

std::string Target::HostPort() const {
  // IPv6 literals contain ':' and get brackets: "::1" and "443" give "[::1]:443".
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

Result<Target> ParseTarget(const std::string& url) {
  Target t;
  auto parsed = ParseURL(url);
  // The printable form is made before libcurl parses, so even a parse error never shows the raw
  // url.
  t.printable = parsed ? parsed->Redacted() : RedactText(url);
  t.handle.reset(curl_url());
  if (!t.handle) throw Panic("curl: cannot create a URL handle");
  if (CURLUcode rc = curl_url_set(t.handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error(fmt::format("parse {}: {}", text::Quote(t.printable), curl_url_strerror(rc)),
                 ErrorKind::kURL);
  }
  t.scheme = UrlPart(t.handle.get(), CURLUPART_SCHEME);
  t.host = UrlPart(t.handle.get(), CURLUPART_HOST);
  // libcurl returns IPv6 hosts in brackets; they are stripped so HostPort adds them exactly once.
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = UrlPart(t.handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // The fragment is never part of request_uri.
  t.request_uri = UrlPart(t.handle.get(), CURLUPART_PATH);
  if (std::string query = UrlPart(t.handle.get(), CURLUPART_QUERY); !query.empty()) {
    t.request_uri += "?" + query;
  }
  return t;
}

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* s = nullptr;
  // A missing part and a failure both give an empty text; libcurl's copy is freed after it is
  // taken.
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || s == nullptr) return "";
  std::string out = s;
  curl_free(s);
  return out;
}

Result<HttpResponse> PerformOnThisThread(const HttpRequest& request, const Target& target,
                                         const Hop& hop, const Trust& trust,
                                         const TransportTimeouts& timeouts, uint64_t generation) {
  // Each thread keeps its own handles and their pooled connections; a new generation discards them
  // before this transfer.
  thread_local ThreadHandles handles;
  handles.Prepare(generation);
  Transfer transfer{request, target, hop, timeouts};
  return Perform(handles, transfer, trust);
}

}  // namespace pd::xnet
