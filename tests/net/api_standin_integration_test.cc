// The API stand-in (tools/api_standin.cc) as other tests and the demo use it, driven by libcurl
// directly so that its behaviour is shown independently of the agent's own HTTP code.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "support/api_standin.h"

namespace pd::testing {
namespace {

using nlohmann::json;

// The results of one Do call: curl's code, the final status, that response's headers and body, and
// how many new connections it took.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string status_line;  // "HTTP/1.1 500 Internal Server Error" of the final answer
  // Cleared at each status line, so only the last response's headers remain.
  std::vector<std::string> header_lines;
  std::string body;
  // CURLINFO_NUM_CONNECTS counts connections newly opened for the transfer, so 0 means one was
  // reused.
  long new_connections = 0;

  // Compares whole lines exactly, so "Content-Length: 0" must match in case and spacing.
  bool HasHeader(const std::string& line) const {
    for (const auto& h : header_lines) {
      if (h == line) return true;
    }
    return false;
  }
};

struct Request {
  Request(std::string m, std::string p, std::string b = "", std::vector<std::string> h = {})
      : method(std::move(m)), path(std::move(p)), body(std::move(b)), headers(std::move(h)) {}
  std::string method, path, body;
  std::vector<std::string> headers;
  bool chunked = false;  // send the body with chunked transfer encoding
  long timeout_ms = 10000;
};

// Returns a modified copy so it can wrap a braced Request inline.
Request Chunked(Request r) {
  r.chunked = true;
  return r;
}

Request WithTimeout(Request r, long timeout_ms) {
  r.timeout_ms = timeout_ms;
  return r;
}

// One easy handle, so consecutive requests may share a connection.
class Client {
 public:
  Client(std::string base_uri, std::string ca_file)
      : base_(std::move(base_uri)), ca_(std::move(ca_file)), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Every option is set afresh for each call. curl_easy_reset at the end clears options but keeps
  // the connection cache, which lets the next Do reuse the connection.
  Reply Do(const Request& req) {
    Reply reply;
    std::string url = base_ + req.path;
    curl_slist* headers = nullptr;
    for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
    if (req.chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    // "*" bypasses any proxy from the environment so requests go straight to loopback.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    // An empty CA file, used by plain-HTTP clients, leaves curl's default verification settings.
    if (!ca_.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    // The source lives on this frame, which outlasts curl_easy_perform, the only time Read is
    // called.
    Source source{req.body};
    if (req.chunked) {
      // Upload with no size given and the Transfer-Encoding header makes curl send the body in
      // chunks pulled from Read.
      curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Client::Read);
      curl_easy_setopt(curl_, CURLOPT_READDATA, &source);
    } else if (!req.body.empty()) {
      // The body is passed with an explicit size, so binary data such as gzip output with zero
      // bytes goes out in full.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    }
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::Header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::Write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    reply.code = curl_easy_perform(curl_);
    // The status stays 0 when no response arrived, as with a timeout or a closed connection.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
    curl_slist_free_all(headers);
    curl_easy_reset(curl_);
    return reply;
  }

 private:
  struct Source {
    std::string_view rest;
  };

  // Small pieces, so the chunked body really arrives in several chunks.
  static size_t Read(char* buf, size_t size, size_t n, void* data) {
    auto* src = static_cast<Source*>(data);
    // At most 7 bytes go out per call. Returning 0 once rest is empty ends the upload.
    size_t len = std::min({size * n, src->rest.size(), size_t{7}});
    src->rest.copy(buf, len);
    src->rest.remove_prefix(len);
    return len;
  }
  // curl passes one header line at a time with its CRLF. The blank line that ends the head is
  // skipped.
  static size_t Header(char* buf, size_t size, size_t n, void* data) {
    auto* reply = static_cast<Reply*>(data);
    std::string line(buf, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      reply->status_line = line;
      reply->header_lines.clear();
    } else if (!line.empty()) {
      reply->header_lines.push_back(line);
    }
    // Returning fewer bytes than given would make curl abort the transfer.
    return size * n;
  }
  static size_t Write(char* buf, size_t size, size_t n, void* data) {
    static_cast<std::string*>(data)->append(buf, size * n);
    return size * n;
  }

  std::string base_, ca_;
  CURL* curl_;
};

std::string Gzip(const std::string& text) {
  z_stream z{};
  // A windowBits of 16 + MAX_WBITS selects the gzip wrapper rather than zlib's.
  EXPECT_EQ(
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound sizes the buffer so one Z_FINISH call can finish the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Sends `bytes` on a fresh plain connection, ends the sending side, and reads until the server
// closes the connection; nullopt when it did not close within 10 s.
std::optional<std::string> Exchange(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  // The receive timeout makes a server that never closes produce recv < 0, hence nullopt.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::optional<std::string> got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    // Closing the sending side lets the server see end of input, which the truncated-body case
    // needs.
    shutdown(fd, SHUT_WR);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) text.append(buf, static_cast<size_t>(n));
    // Only an orderly close counts, so a timeout or error leaves got empty.
    if (n == 0) got = text;
  }
  close(fd);
  return got;
}

// The gzip body is recorded decoded, while wire_bytes keeps the compressed size and the query is
// split from the path. Headers are kept in the order sent, with Host first.
TEST(ApiStandinTest, GzipBodyIsRecordedDecodedWithItsWireSize) {
  ApiStandin api;
  Client client(api.base_uri(), api.ca_file());
  const std::string text = R"({"type":"<start>","n":[1,2,3]})";
  const std::string wire = Gzip(text);
  Reply reply = client.Do(
      {"POST",
       "/api/v2/events?a=b&c=d",
       wire,
       {"Authorization: Bearer t", "Content-Encoding: gzip", "Content-Type: application/json"}});
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(reply.HasHeader("Content-Length: 0"));

  ASSERT_TRUE(api.WaitForRequests(1));
  std::vector<json> requests = api.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/v2/events");
  EXPECT_EQ(r["query"], "a=b&c=d");
  EXPECT_EQ(r["wire_bytes"], wire.size());
  EXPECT_EQ(r["gzip"], true);
  EXPECT_EQ(r["body"], text);
  EXPECT_EQ(r["json"], json::parse(text));
  EXPECT_FALSE(r.contains("error"));
  const json& headers = r["headers"];
  ASSERT_GE(headers.size(), 5u);
  EXPECT_EQ(headers[0], json({"Host", "localhost:" + std::to_string(api.port())}));
  auto at = std::find(headers.begin(), headers.end(), json({"Authorization", "Bearer t"}));
  ASSERT_NE(at, headers.end());
  EXPECT_EQ(*(at + 1), json({"Content-Encoding", "gzip"}));  // in the order sent
}

TEST(ApiStandinTest, RecordLineKeepsTheDocumentedKeyOrder) {
  ApiStandin api({.tls = false});
  Client client(api.base_uri(), "");
  ASSERT_EQ(client.Do({"PUT", "/x", "not json"}).code, CURLE_OK);
  ASSERT_TRUE(api.WaitForRequests(1));
  // The record file is parsed as one document, which works only while it holds this single
  // request. ordered_json keeps the keys in their written order.
  const auto record = nlohmann::ordered_json::parse(ReadFile(api.record_file()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "path", "query", "headers", "wire_bytes",
                                            "gzip", "body", "json", "conn"}));
  // A body that is not JSON is still recorded as text, with json set to null.
  EXPECT_EQ(api.Requests()[0]["json"], nullptr);
  EXPECT_EQ(api.Requests()[0]["body"], "not json");
}

TEST(ApiStandinTest, RulesAnswerFromTheFirstMatch) {
  ApiStandin api;
  api.SetRules(json::parse(R"([
    {"method": "POST", "path": "/api/v2/hosts/7/agents/a/checkin", "status": 500},
    {"method": "GET", "path": "/api/v2/hosts/7/credentials?type=redis",
     "headers": [["X-Pd-Meta-Credential-Type", "redis"]], "body": {"host": "h"}},
    {"path": "/api/v2/moved", "redirect": "https://elsewhere.invalid/x"},
    {"path": "/api/v2/once", "times": 1, "status": 503, "reason": "Try Later", "body": "busy"},
    {"path": "/api/v2/prefix/*", "status": 404},
    {"method": "POST", "path": "/", "body_contains": "\"Path\":\"/a/\"", "status": 400}
  ])"));
  struct Case {
    Request request;
    std::string status_line, header, body;
  };
  const Case cases[] = {
      {{"POST", "/api/v2/hosts/7/agents/a/checkin", "{}"},
       "HTTP/1.1 500 Internal Server Error",
       "Content-Length: 0",
       ""},
      {{"GET", "/api/v2/hosts/7/agents/a/checkin"}, "HTTP/1.1 200 OK", "Content-Length: 0", ""},
      {{"GET", "/api/v2/hosts/7/credentials?type=redis"},
       "HTTP/1.1 200 OK",
       "X-Pd-Meta-Credential-Type: redis",
       R"({"host":"h"})"},
      {{"GET", "/api/v2/hosts/7/credentials?type=mysql"},
       "HTTP/1.1 200 OK",
       "Content-Length: 0",
       ""},
      {{"POST", "/api/v2/moved"},
       "HTTP/1.1 302 Found",
       "Location: https://elsewhere.invalid/x",
       ""},
      {{"GET", "/api/v2/once"}, "HTTP/1.1 503 Try Later", "Content-Length: 4", "busy"},
      {{"GET", "/api/v2/once"}, "HTTP/1.1 200 OK", "Content-Length: 0", ""},
      {{"GET", "/api/v2/prefix/a/b"}, "HTTP/1.1 404 Not Found", "Content-Length: 0", ""},
      {{"GET", "/api/v2/prefix"}, "HTTP/1.1 200 OK", "Content-Length: 0", ""},
      {{"POST", "/", R"({"Path":"/a/"})"}, "HTTP/1.1 400 Bad Request", "Content-Length: 0", ""},
      {{"POST", "/", R"({"Path":"/b/"})"}, "HTTP/1.1 200 OK", "Content-Length: 0", ""},
  };
  Client client(api.base_uri(), api.ca_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.path + " " + c.request.body);
    Reply reply = client.Do(c.request);
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_TRUE(reply.HasHeader(c.header)) << ::testing::PrintToString(reply.header_lines);
    EXPECT_EQ(reply.body, c.body);
  }
  // Every request is recorded, including those answered by rules.
  EXPECT_EQ(api.Requests().size(), std::size(cases));
}

// SetRules rewrites the rules file, and the new contents take effect on the next request. An
// unknown key makes every request answer 500 naming it. A fresh file starts its "times" counts
// anew.
TEST(ApiStandinTest, RulesFileIsReadAgainWhenItChanges) {
  ApiStandin api({.tls = false});
  Client client(api.base_uri(), "");
  api.SetRules(json::parse(R"([{"path": "/a", "status": 429, "times": 1}])"));
  EXPECT_EQ(client.Do({"GET", "/a"}).status, 429);
  EXPECT_EQ(client.Do({"GET", "/a"}).status, 200);

  api.SetRules(json::parse(R"([{"path": "/a", "statuss": 429}])"));
  Reply broken = client.Do({"GET", "/a"});
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("unknown rule key \"statuss\""), std::string::npos) << broken.body;

  api.SetRules(json::parse(R"([{"path": "/a", "status": 429, "times": 1}])"));
  EXPECT_EQ(client.Do({"GET", "/a"}).status, 429);  // a new file counts afresh
}

TEST(ApiStandinTest, DelayedAnswersClosedConnectionsAndStopDuringADelay) {
  ApiStandin api;
  api.SetRules(json::parse(R"([{"path": "/slow", "delay_ms": 20, "body": "late"},
                               {"path": "/hang", "delay_ms": 600000},
                               {"path": "/drop", "close": true}])"));
  Client client(api.base_uri(), api.ca_file());
  Reply slow = client.Do({"GET", "/slow"});
  EXPECT_EQ(slow.code, CURLE_OK);
  EXPECT_EQ(slow.body, "late");
  // The client gives up after 300 ms while the answer is still delayed.
  EXPECT_EQ(client.Do(WithTimeout({"GET", "/hang"}, 300)).code, CURLE_OPERATION_TIMEDOUT);
  // A "close" rule drops the connection without answering, which curl reports as getting nothing.
  EXPECT_EQ(client.Do({"GET", "/drop"}).code, CURLE_GOT_NOTHING);

  // All three, including "/hang", are recorded even though it never got an answer.
  ASSERT_TRUE(api.WaitForRequests(3));
  std::vector<std::string> paths;
  for (const json& r : api.Requests()) paths.push_back(r["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/slow", "/hang", "/drop"}));
  // The "/hang" answer is still waiting: stopping must end it early and exit 0 (Stop checks).
  api.Stop();
}

TEST(ApiStandinTest, KeepAliveCarriesSeveralRequestsIncludingChunkedBodies) {
  ApiStandin api;
  Client client(api.base_uri(), api.ca_file());
  const std::string vars = R"({"maxmemory":"0","save":"3600 1 300 100"})";
  Reply first = client.Do(Chunked({"PUT", "/api/v2/hosts/7/variables", vars}));
  Reply second = client.Do({"GET", "/api/v2/ping"});
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  ASSERT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
  // The first request opened one connection and the second reused it, so both records carry the
  // same conn value.
  EXPECT_EQ(first.new_connections, 1);
  EXPECT_EQ(second.new_connections, 0);

  ASSERT_TRUE(api.WaitForRequests(2));
  std::vector<json> requests = api.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["conn"], requests[1]["conn"]);
  EXPECT_EQ(requests[0]["body"], vars);
  // wire_bytes counts the decoded chunk data, not the chunk framing.
  EXPECT_EQ(requests[0]["wire_bytes"], vars.size());
  EXPECT_EQ(requests[0]["json"]["save"], "3600 1 300 100");
  EXPECT_EQ(requests[1]["path"], "/api/v2/ping");
}

// Bodies that fail to gunzip still get 200 and are recorded with the reason and a null json. A
// body one byte over 16 MiB (16777216) gets 413 and a recorded error.
TEST(ApiStandinTest, BodiesThatDoNotDecodeOrAreTooLargeAreRecordedWithTheReason) {
  ApiStandin api({.tls = false});
  Client client(api.base_uri(), "");
  const std::string truncated = Gzip(std::string(1000, 'a')).substr(0, 12);
  struct Case {
    std::string wire, error;
  };
  const Case cases[] = {{"not gzip at all", "gunzip: incorrect header check"},
                        {truncated, "gunzip: unexpected end of the gzip data"},
                        {Gzip("{}") + "junk", "gunzip: data after the end of the gzip stream"}};
  for (const Case& c : cases) {
    // Each case names a specific gunzip failure: the first is not gzip at all, the second is cut
    // short, and the third has bytes after the stream ends.
    EXPECT_EQ(client.Do({"POST", "/bad", c.wire, {"Content-Encoding: gzip"}}).status, 200);
  }
  Reply large = client.Do({"POST", "/large", std::string(16 * 1024 * 1024 + 1, 'x')});
  EXPECT_EQ(large.status_line, "HTTP/1.1 413 Payload Too Large");

  ASSERT_TRUE(api.WaitForRequests(std::size(cases) + 1));
  std::vector<json> requests = api.Requests();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].error);
    EXPECT_EQ(requests[i]["error"], cases[i].error);
    EXPECT_EQ(requests[i]["gzip"], true);
    EXPECT_EQ(requests[i]["json"], nullptr);
    EXPECT_EQ(requests[i]["wire_bytes"], cases[i].wire.size());
  }
  EXPECT_EQ(requests.back()["path"], "/large");
  EXPECT_EQ(requests.back()["error"], "request body exceeds 16777216 bytes");
}

// Each malformed request gets an error status, "Connection: close" and a one-line reason at the
// end of the body. The server must then close, or Exchange returns nullopt.
TEST(ApiStandinTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  ApiStandin api({.tls = false});
  struct Case {
    std::string sent, answer_starts, body;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "bad request line\n"},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "bad request line\n"},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "bad header line\n"},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "request head exceeds 65536 bytes\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
       "bad Content-Length\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n", "request body exceeds 16777216 bytes\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "bad chunk size line\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY",
       "HTTP/1.1 400 Bad Request\r\n", "bad chunk\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n",
       "transfer encoding gzip is not supported\n"},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "HTTP/1.1 400 Bad Request\r\n",
       "connection closed inside the body\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 60));
    std::optional<std::string> answer = Exchange(api.port(), c.sent);
    ASSERT_TRUE(answer.has_value()) << "the connection stayed open";
    EXPECT_EQ(answer->rfind(c.answer_starts, 0), 0u) << *answer;
    EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << *answer;
    // The min keeps the tail comparison in range when the answer is shorter than the expected
    // body.
    EXPECT_EQ(answer->substr(answer->size() - std::min(answer->size(), c.body.size())), c.body);
  }
  // HTTP/1.0 closes after one answer unless it asks to keep the connection.
  std::optional<std::string> old = Exchange(api.port(), "GET /old HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(ApiStandinTest, SelfMadeCaVerifiesTheServerByNameAndAddress) {
  TempDir dir;
  const int port = FreeTcpPort();
  // The child writes its self-made CA to ca.pem; its output goes to standin.log for failure
  // messages.
  ChildProcess standin({{std::string(PD_BINARY_DIR) + "/api-standin", "--listen",
                         "127.0.0.1:" + std::to_string(port), "--ca-out", dir / "ca.pem"},
                        {},
                        dir / "standin.log",
                        ""});
  ASSERT_TRUE(WaitForTcp(port)) << ReadFile(dir / "standin.log");
  // The server certificate must verify both by host name and by IP address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Client client("https://" + host + ":" + std::to_string(port), dir / "ca.pem");
    Reply reply = client.Do({"GET", "/"});
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
  }
  // A CA from a different certificate set must fail verification against this server.
  TestCertificates other(dir);
  Client stranger("https://localhost:" + std::to_string(port), other.ca);
  EXPECT_EQ(stranger.Do({"GET", "/"}).code, CURLE_PEER_FAILED_VERIFICATION);
  int status = standin.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ApiStandinTest, RefusesToListenBeyondLoopback) {
  TempDir dir;
  ChildProcess standin(
      {{std::string(PD_BINARY_DIR) + "/api-standin", "--plain", "--listen", "0.0.0.0:0"},
       {},
       dir / "standin.log",
       ""});
  std::optional<int> status = standin.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
  EXPECT_NE(ReadFile(dir / "standin.log").find("loopback addresses only"), std::string::npos);
}

}  // namespace
}  // namespace pd::testing
