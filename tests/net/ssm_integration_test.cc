// The parameter-store client against the local stand-in, which plays the parameter store (HTTPS)
// and the instance metadata service (plain HTTP).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "config/config.h"
#include "host/log_capture.h"
#include "net/sigv4.h"
#include "net/ssm.h"
#include "net/ssm_options.h"
#include "support/api_standin.h"
#include "support/proxies.h"

namespace pd::ssm {
namespace {

using nlohmann::json;
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The first header of that name, without regard to case; empty when absent.
std::string HeaderOf(const json& request, const std::string& name) {
  // Each recorded header is a two-element array of name and value, kept in arrival order, so a
  // repeated name yields its first value.
  for (const json& header : request["headers"]) {
    if (Lower(header[0]) == Lower(name)) return header[1];
  }
  return "";
}

// Recomputes the signature of a request as the stand-in received it, from the headers its
// Authorization names, and compares.
void ExpectSignatureVerifies(const json& request, const sigv4::Credentials& keys,
                             const std::string& region, const std::string& service = "ssm") {
  // An absent header gives an empty text, which fails the regex below and so reports the whole
  // (empty) value.
  std::string authorization = HeaderOf(request, "Authorization");
  std::smatch m;
  // regex_match must cover the whole text, so stray parts before or after the expected layout
  // fail; groups 1 to 4 are key id, date, region and the semicolon list of signed header names.
  ASSERT_TRUE(std::regex_match(
      authorization, m,
      std::regex("AWS4-HMAC-SHA256 Credential=([A-Z0-9]+)/([0-9]{8})/([a-z0-9-]+)/" + service +
                 "/aws4_request, "
                 "SignedHeaders=([a-z0-9;-]+), Signature=[0-9a-f]{64}")))
      << authorization;
  EXPECT_EQ(m[1], keys.AccessKeyId);
  EXPECT_EQ(m[3], region);
  // The date in the credential scope must be the first eight characters (YYYYMMDD) of the
  // request's X-Amz-Date, e.g. 20240102 from 20240102T030405Z.
  EXPECT_EQ(m[2], HeaderOf(request, "X-Amz-Date").substr(0, 8));
  std::set<std::string> signed_names;
  std::string list = m[4];
  // Splits on ';' with `<=` so the last name is still taken: for "a;b", start 0 gives "a" and end
  // 1, start 2 finds no ';' so end becomes 3 and gives "b", then start 4 stops the loop. An empty
  // list yields one empty name.
  for (std::size_t start = 0, end; start <= list.size(); start = end + 1) {
    end = std::min(list.find(';', start), list.size());
    signed_names.insert(list.substr(start, end - start));
  }
  // These three are demanded in every case; the token and target headers only when the credentials
  // or the service call for them.
  for (const char* required : {"content-type", "host", "x-amz-date"}) {
    EXPECT_TRUE(signed_names.count(required)) << required << " is not signed: " << list;
  }
  if (!keys.SessionToken.empty()) {
    EXPECT_TRUE(signed_names.count("x-amz-security-token")) << list;
  }
  if (service == "ssm") {
    EXPECT_TRUE(signed_names.count("x-amz-target")) << list;
  }
  sigv4::Request received{
      request["method"], request["path"], request["query"], {}, request["body"]};
  for (const json& header : request["headers"]) {
    // Only the headers the Authorization names are copied in, so headers added outside the
    // signature cannot change the recomputed value.
    if (signed_names.count(Lower(header[0]))) received.headers.emplace_back(header[0], header[1]);
  }
  // The recomputation uses the same key, region and service, so an equal text proves both the
  // signed-header list and the signature itself.
  auto expected = sigv4::Authorization(received, keys, {region, service});
  ASSERT_TRUE(expected) << expected.error().message();
  EXPECT_EQ(authorization, *expected);
}

// The fields of a form-encoded body ("Action=AssumeRole&RoleArn=arn%3A...").
std::map<std::string, std::string> FormOf(const std::string& body) {
  // Reverses form encoding: '+' becomes a space and "%XX" becomes the byte with that hex value,
  // e.g. "arn%3Aaws" gives "arn:aws". A '%' with fewer than two characters after it is kept as is.
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() + 0) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  // Pairs are split on '&' and each on its first '='; later duplicates of a name overwrite earlier
  // ones in the map.
  for (std::size_t start = 0; start < body.size();) {
    std::size_t end = std::min(body.find('&', start), body.size());
    std::string_view pair = std::string_view(body).substr(start, end - start);
    std::size_t eq = pair.find('=');
    fields[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return fields;
}

// A security token service answer with the given keys.
std::string StsAnswer(const std::string& action, const std::string& id, const std::string& secret,
                      const std::string& token) {
  // The id, secret and token are pasted in raw, so a caller that wants XML entities (such as
  // "&amp;") must write them already encoded.
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + id + "</AccessKeyId><SecretAccessKey>" + secret +
         "</SecretAccessKey><SessionToken>" + token +
         "</SessionToken><Expiration>2099-01-01T00:00:00.123Z</Expiration></Credentials>"
         "<AssumedRoleUser><Arn>x</Arn></AssumedRoleUser></" +
         action + "Result></" + action + "Response>";
}

// A token-service error body in XML whose Code and Message the client is expected to echo into its
// error text.
std::string StsError(const std::string& code, const std::string& message) {
  return "<ErrorResponse "
         "xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>"
         "<Code>" +
         code + "</Code><Message>" + message +
         "</Message></Error><RequestId>r</RequestId></ErrorResponse>";
}

// Asserts that none of `secrets` is in `text` (an error text or a whole log file).
void ExpectNoSecrets(const std::string& text, const std::vector<std::string>& secrets) {
  // Each secret is checked on its own so a failure names the one that leaked.
  for (const std::string& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
  }
}

class SsmIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transport trusts the stand-in's CA through the standard variable.
    setenv("SSL_CERT_FILE", store_.ca_file().c_str(), 1);
    // The metadata service is off here so the credential chain stops at these keys and never waits
    // on a metadata address; tests that want it rebuild env_.
    env_ = {{"HOME", home_.path().string()},
            {"AWS_REGION", "eu-west-1"},
            {"AWS_ENDPOINT_URL_SSM", store_.base_uri()},
            {"AWS_ACCESS_KEY_ID", keys_.AccessKeyId},
            {"AWS_SECRET_ACCESS_KEY", keys_.SecretAccessKey},
            {"AWS_SESSION_TOKEN", keys_.SessionToken},
            {"AWS_EC2_METADATA_DISABLED", "true"}};
  }
  void TearDown() override {
    config::SetSsmClientFactory(nullptr);
    unsetenv("SSL_CERT_FILE");
  }

  // On failure it records a test failure and returns null rather than aborting, so callers follow
  // it with ASSERT_TRUE(client).
  std::unique_ptr<config::SsmClient> Client() {
    auto client = NewClient(OptionsWith(env_));
    if (!client) {
      ADD_FAILURE() << client.error().message();
      return nullptr;
    }
    return std::move(*client);
  }

  testing::TempDir home_;
  testing::ApiStandin store_;
  // The secret holds '/' and '+', characters that the signature and the error texts must carry
  // without change or leakage.
  sigv4::Credentials keys_{"AKIDINTEGRATION", "integration/secret+key", "session-token-1"};
  // Read anew by each Client() call, so a test may replace or edit it before building its client.
  EnvMap env_;
};

// The registry reads the store through the installed factory: two pages, signed requests.
TEST_F(SsmIntegrationTest, RegistryReadsPagesThroughTheSignedClient) {
  store_.SetRules(json::parse(R"([
    {"method": "POST", "path": "/", "body_contains": "\"NextToken\":\"page/2+\"",
     "body": "{\"Parameters\":[{\"Name\":\"/team/redis/host-id\",\"Value\":\"42\"},{\"Name\":\"/team/redis/log-level\",\"Value\":\"ignored\"}]}"},
    {"method": "POST", "path": "/",
     "body": "{\"Parameters\":[{\"Name\":\"/team/redis/log-level\",\"Value\":\"debug\",\"Type\":\"SecureString\"},null],\"NextToken\":\"page/2+\"}"}
  ])"));
  // Installs the factory the config registry uses to read the parameter store, from the same
  // environment as the other tests.
  InstallParameterStoreClient(OptionsWith(env_));
  config::Config cfg;
  cfg.Name = "pd-test";
  cfg.EnvPrefix = "PD";
  cfg.Init();
  uint64_t host_id = 0;
  std::string log_level = "info";
  cfg.Add(&host_id, "host-id", "Host id");
  cfg.Add(&log_level, "log-level", "Log level");
  std::ostringstream out;
  // The prefix "/team/redis" is sent as the path "/team/redis/", and each parameter name under it
  // maps to the flag named by its last part, e.g. "/team/redis/host-id" to host-id.
  Status parsed = cfg.Parse(config::Process{{"-parameter-store-prefix=/team/redis"}, {}, &out});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(host_id, 42u);
  // Page one gives log-level "debug" and page two repeats it as "ignored", so the value from the
  // earlier page is the one kept; the null entry on page one is passed over without an error.
  EXPECT_EQ(log_level, "debug");
  EXPECT_EQ(cfg.CurrentConfig().at("log-level").Source, "awsps");

  auto requests = store_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The NextToken of page one is sent back verbatim, '/' and '+' included, as the only change in
  // the second body.
  EXPECT_EQ(requests[0]["body"], R"({"Path":"/team/redis/","WithDecryption":true})");
  EXPECT_EQ(requests[1]["body"],
            R"({"Path":"/team/redis/","WithDecryption":true,"NextToken":"page/2+"})");
  for (const json& request : requests) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/");
    EXPECT_EQ(HeaderOf(request, "X-Amz-Target"), "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(HeaderOf(request, "Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(HeaderOf(request, "X-Amz-Security-Token"), keys_.SessionToken);
    EXPECT_TRUE(
        std::regex_match(HeaderOf(request, "X-Amz-Date"), std::regex("[0-9]{8}T[0-9]{6}Z")));
    ExpectSignatureVerifies(request, keys_, "eu-west-1");
  }
}

TEST_F(SsmIntegrationTest, FailedAndMalformedAnswersBecomeErrors) {
  struct Case {
    const char* what;
    json rule;
    std::string error;
    ErrorKind kind;
  };
  // One hundred levels of nesting, far past the limit of 32 that the client reports.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  // Every error of a call starts with the operation and the path it asked for.
  const std::string context = "ssm GetParametersByPath /p/: ";
  for (const Case& c : {
           Case{"an error answer names its type and message",
                {{"status", 400},
                 {"body", R"({"__type":"com.amazonaws.ssm#AccessDeniedException",)"
                          R"("message":"User is not authorized"})"}},
                context + "400 Bad Request: AccessDeniedException: User is not authorized",
                ErrorKind::kHTTPStatus},
           Case{"the type may come in a header only",
                {{"status", 503},
                 {"headers", json::array({json::array(
                                 {"X-Amzn-ErrorType", "ThrottlingException:http://internal/"})})}},
                context + "503 Service Unavailable: ThrottlingException",
                ErrorKind::kHTTPStatus},
           Case{"not JSON",
                {{"body", "{\"Parameters\": [integration/secret+key"}},
                context + "answer is not valid JSON",
                ErrorKind::kProtocol},
           Case{"a NUL byte after a complete answer",
                {{"body", std::string("{\"Parameters\":[]}\0trailing", 26)}},
                context + "answer is not valid JSON",
                ErrorKind::kProtocol},
           Case{"nested too deep",
                {{"body", deep}},
                context + "answer nested deeper than 32",
                ErrorKind::kProtocol},
           Case{"not an object",
                {{"body", "[]"}},
                context + "answer is not a JSON object",
                ErrorKind::kProtocol},
           Case{"parameters not a list",
                {{"body", R"({"Parameters":{}})"}},
                context + "Parameters is not a list",
                ErrorKind::kProtocol},
           Case{"a parameter without a value",
                {{"body", R"({"Parameters":[{"Name":"/p/x","Value":7}]})"}},
                context + "a parameter without a Name and Value text",
                ErrorKind::kProtocol},
           Case{"a token that is not a text",
                {{"body", R"({"Parameters":[],"NextToken":5})"}},
                context + "NextToken is not a text",
                ErrorKind::kProtocol},
       }) {
    SCOPED_TRACE(c.what);
    store_.SetRules(json::array({c.rule}));
    auto client = Client();
    ASSERT_TRUE(client);
    // Asks for path "/p/" with decryption and no NextToken, as the first page of a walk.
    auto output = client->GetParametersByPath({"/p/", true, ""});
    // The body of the "not JSON" case carries the fixture's secret, and the expected error text
    // holds none of it, so an unparsable answer is never quoted back.
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), c.error);
    EXPECT_EQ(output.error().kind(), c.kind);
  }
}

TEST_F(SsmIntegrationTest, InstanceMetadataGivesRegionAndRoleCredentials) {
  testing::ApiStandin metadata(testing::ApiStandin::Options{.tls = false});
  metadata.SetRules(json::parse(R"([
    {"method": "PUT", "path": "/latest/api/token", "body": "imds-session\n"},
    {"method": "GET", "path": "/latest/meta-data/placement/region", "body": "eu-south-1"},
    {"method": "GET", "path": "/latest/meta-data/iam/security-credentials/", "body": "agent-role\n"},
    {"method": "GET", "path": "/latest/meta-data/iam/security-credentials/agent-role",
     "body": "{\"Code\":\"Success\",\"Type\":\"AWS-HMAC\",\"AccessKeyId\":\"ASIAROLE\",\"SecretAccessKey\":\"role-secret\",\"Token\":\"role-token\",\"Expiration\":\"2000-01-01T00:00:00Z\"}"}
  ])"));
  store_.SetRules(json::parse(R"([{"path": "/", "body": "{\"Parameters\":[]}"}])"));
  // No region and no keys: both must come from the metadata service, and its region "eu-south-1"
  // must then drive the signature.
  env_ = {{"HOME", home_.path().string()},
          {"AWS_ENDPOINT_URL_SSM", store_.base_uri()},
          {"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata.base_uri() + "/"}};
  auto client = Client();
  ASSERT_TRUE(client);
  // Two calls, each of which needs credentials that are already expired by their Expiration.
  for (int i = 0; i < 2; ++i) {
    auto output = client->GetParametersByPath({"/p/", true, ""});
    ASSERT_TRUE(output) << output.error().message();
  }

  auto asked = metadata.Requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0]["method"], "PUT");
  // The token is asked for with a lifetime of 21600 seconds (six hours), sent in this header.
  EXPECT_EQ(HeaderOf(asked[0], "X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  int role_fetches = 0;
  for (std::size_t i = 1; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i].dump());
    EXPECT_EQ(asked[i]["method"], "GET") << "one session token serves every request";
    EXPECT_EQ(HeaderOf(asked[i], "X-aws-ec2-metadata-token"), "imds-session");
    // A comparison of a json value with a text yields bool, counted here as 0 or 1.
    role_fetches += asked[i]["path"] == "/latest/meta-data/iam/security-credentials/agent-role";
  }
  // Expired credentials are fetched again before each request.
  EXPECT_EQ(role_fetches, 3);
  auto stored = store_.Requests();
  ASSERT_EQ(stored.size(), 2u);
  for (const json& request : stored) {
    EXPECT_EQ(HeaderOf(request, "X-Amz-Security-Token"), "role-token");
    // The store's requests are signed with the role's keys and the metadata region, not with
    // anything from the fixture.
    ExpectSignatureVerifies(request, {"ASIAROLE", "role-secret", "role-token"}, "eu-south-1");
  }
}

TEST_F(SsmIntegrationTest, InstanceMetadataFailuresEndTheChain) {
  struct Case {
    const char* what;
    json rules;
    std::string error;
    // Generous for answers that come; short only where no answer coming is the case.
    std::chrono::milliseconds metadata_timeout = std::chrono::seconds(30);
  };
  for (const Case& c : {
           // In each case NewClient itself fails, since the chain has no other source of
           // credentials once metadata fails.
           Case{"the token request fails", json::parse(R"([{"method": "PUT", "status": 500}])"),
                "instance metadata token: 500 Internal Server Error"},
           Case{"the service does not answer in time",
                json::parse(R"([{"method": "PUT", "delay_ms": 10000}])"),
                "instance metadata token: ", std::chrono::milliseconds(200)},
           Case{"no role", json::parse(R"([{"method": "PUT", "status": 404},
                   {"path": "/latest/meta-data/iam/security-credentials/", "body": ""}])"),
                "instance metadata: the instance has no role"},
           Case{"a role name that would change the path",
                json::parse(R"([{"method": "PUT", "body": "t"},
                   {"path": "/latest/meta-data/iam/security-credentials/", "body": "../../x"}])"),
                "instance metadata: the role name is not a role name"},
           Case{"credentials that do not say Success",
                json::parse(R"([{"method": "PUT", "body": "t"},
                   {"path": "/latest/meta-data/iam/security-credentials/", "body": "r"},
                   {"path": "/latest/meta-data/iam/security-credentials/r",
                    "body": "{\"Code\":\"Expired\",\"SecretAccessKey\":\"role-secret\"}"}])"),
                "instance metadata: credentials of role r: code Expired"},
       }) {
    SCOPED_TRACE(c.what);
    testing::ApiStandin metadata(testing::ApiStandin::Options{.tls = false});
    metadata.SetRules(c.rules);
    EnvMap env = {{"HOME", home_.path().string()},
                  {"AWS_REGION", "eu-west-1"},
                  {"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata.base_uri()}};
    Options options = OptionsWith(env);
    options.metadata_timeout = c.metadata_timeout;
    auto client = NewClient(options);
    ASSERT_FALSE(client);
    const std::string& message = client.error().message();
    // The error lists each earlier link of the chain and why it gave nothing, before the metadata
    // failure at its end.
    std::string prefix = "no AWS credentials: AWS_ACCESS_KEY_ID is not set; " + home_ / "" +
                         ".aws/credentials [default] has no keys; ";
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    // The refused credentials in the last case include a secret, which must not reach the error.
    EXPECT_EQ(message.find("role-secret"), std::string::npos) << message;
  }
}

// Without a token service (version 1), or when it refuses tokens, metadata requests go without a
// token, unless version 1 is turned off.
TEST_F(SsmIntegrationTest, InstanceMetadataWithoutSessionTokens) {
  // 403, 404 and 405 on the token request are the answers that let the client go on without a
  // token.
  for (int status : {403, 404, 405}) {
    SCOPED_TRACE(status);
    testing::ApiStandin metadata(testing::ApiStandin::Options{.tls = false});
    // The region body ends in a newline that the client must drop to give "us-east-2".
    metadata.SetRules(json::parse(R"([
      {"method": "PUT", "status": )" +
                                  std::to_string(status) + R"(},
      {"path": "/latest/meta-data/placement/region", "body": "us-east-2\n"}
    ])"));
    // env_ is the fixture's map, changed again on each pass; erasing an absent name does nothing,
    // so the repeat is harmless.
    env_.erase("AWS_REGION");
    env_.erase("AWS_EC2_METADATA_DISABLED");
    env_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = metadata.base_uri();
    env_["AWS_EC2_METADATA_V1_DISABLED"] = "false";
    auto region = DefaultChain(OptionsWith(env_)).Region();
    ASSERT_TRUE(region) << region.error().message();
    EXPECT_EQ(*region, "us-east-2");
    auto asked = metadata.Requests();
    // Exactly the refused PUT and the region GET, the second carrying no token header.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(HeaderOf(asked[1], "X-aws-ec2-metadata-token"), "");

    // "TRUE" in capitals must also turn version 1 off, so the value is not compared by exact case.
    env_["AWS_EC2_METADATA_V1_DISABLED"] = "TRUE";
    region = DefaultChain(OptionsWith(env_)).Region();
    ASSERT_FALSE(region);
    EXPECT_NE(
        region.error().message().find("instance metadata token: " + std::to_string(status) + " " +
                                      (status == 403   ? "Forbidden"
                                       : status == 404 ? "Not Found"
                                                       : "Method Not Allowed") +
                                      ", and IMDSv1 is off (AWS_EC2_METADATA_V1_DISABLED)"),
        std::string::npos)
        << region.error().message();
    // Two from the first chain plus one refused PUT here: with version 1 off the client stops at
    // the refusal and asks for nothing else.
    EXPECT_EQ(metadata.Requests().size(), 3u) << "nothing asked without a token";
  }
}

// Before the process-wide proxy exists, the store's requests follow the proxy variables of the
// environment; the metadata service is always asked directly.
TEST_F(SsmIntegrationTest, RequestsFollowTheProxyVariablesButMetadataGoesDirect) {
  store_.SetRules(json::parse(R"([{"path": "/", "body": "{\"Parameters\":[]}"}])"));
  // 0.0.0.0 reaches the stand-in on loopback without being a loopback address (those go direct).
  const std::string port = std::to_string(store_.port());
  // The text tinyproxy logs when it opens a tunnel to the store, used to tell a proxied request
  // from a direct one.
  const std::string tunnel = "CONNECT 0.0.0.0:" + port;
  struct Case {
    std::string what;
    EnvMap env;  // "$P" stands for the proxy's address
    bool tunnelled;
  };
  for (const Case& c : {
           Case{"HTTPS_PROXY", {{"HTTPS_PROXY", "$P"}}, true},
           Case{"https_proxy", {{"https_proxy", "http://$P"}}, true},
           Case{"NO_PROXY", {{"HTTPS_PROXY", "$P"}, {"NO_PROXY", ".corp,0.0.0.0"}}, false},
           Case{"no_proxy", {{"HTTPS_PROXY", "$P"}, {"no_proxy", "0.0.0.0:" + port}}, false},
           Case{"HTTP_PROXY is for http URLs", {{"HTTP_PROXY", "$P"}}, false},
       }) {
    SCOPED_TRACE(c.what);
    // A proxy of its own for each case: kept-alive tunnels are not shared between them.
    testing::Tinyproxy tinyproxy;
    EnvMap env = env_;
    env["AWS_ENDPOINT_URL_SSM"] = "https://0.0.0.0:" + port;
    for (const auto& [name, value] : c.env) {
      std::string text = value;
      // Only the first "$P" is replaced, enough for these values.
      if (std::size_t at = text.find("$P"); at != std::string::npos) {
        text.replace(at, 2, tinyproxy.addr());
      }
      env[name] = text;
    }
    auto client = NewClient(OptionsWith(env));
    ASSERT_TRUE(client) << client.error().message();
    auto output = (*client)->GetParametersByPath({"/p/", true, ""});
    ASSERT_TRUE(output) << output.error().message();
    // A case passes when the tunnel line appears exactly when the case expects a proxy.
    EXPECT_EQ(tinyproxy.log().find(tunnel) != std::string::npos, c.tunnelled) << tinyproxy.log();
  }

  testing::Tinyproxy tinyproxy;
  testing::ApiStandin metadata(testing::ApiStandin::Options{.tls = false});
  metadata.SetRules(json::parse(R"([
    {"method": "PUT", "path": "/latest/api/token", "body": "t"},
    {"path": "/latest/meta-data/iam/security-credentials/", "body": "r"},
    {"path": "/latest/meta-data/iam/security-credentials/r",
     "body": "{\"AccessKeyId\":\"ASIAR\",\"SecretAccessKey\":\"s\",\"Token\":\"t\"}"}
  ])"));
  const std::string metadata_address = "0.0.0.0:" + std::to_string(metadata.port());
  // Both proxy variables point at tinyproxy, yet only the store's request must pass through it.
  EnvMap env = {{"HOME", home_.path().string()},
                {"AWS_REGION", "eu-west-1"},
                {"AWS_ENDPOINT_URL_SSM", "https://0.0.0.0:" + port},
                {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://" + metadata_address},
                {"HTTP_PROXY", tinyproxy.addr()},
                {"HTTPS_PROXY", tinyproxy.addr()}};
  auto client = NewClient(OptionsWith(env));
  ASSERT_TRUE(client) << client.error().message();
  auto output = (*client)->GetParametersByPath({"/p/", true, ""});
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_NE(tinyproxy.log().find(tunnel), std::string::npos) << tinyproxy.log();
  EXPECT_EQ(tinyproxy.log().find(metadata_address), std::string::npos) << tinyproxy.log();
  // PUT for the token, the role list and the role's credentials; with AWS_REGION set no region is
  // asked for.
  EXPECT_EQ(metadata.Requests().size(), 3u);
}

TEST_F(SsmIntegrationTest, WebIdentityTokenIsExchangedAtTheTokenService) {
  const std::string token = "eyJ-WEB-IDENTITY-TOKEN";
  // The token file ends in a newline, which the client must drop: the form field below holds the
  // token without it.
  testing::WriteFile(home_ / "token", token + "\n");
  const std::string ssm_rule =
      R"({"path": "/", "body_contains": "\"Path\"", "body": "{\"Parameters\":[]}"})";
  store_.SetRules(json::parse(
      "[" + ssm_rule + R"(,
      {"path": "/", "body_contains": "Action=AssumeRoleWithWebIdentity", "status": 400, "times": 1,
       "body": )" +
      json(StsError("IDPCommunicationError", "try again")).dump() + R"(},
      {"path": "/", "body_contains": "Action=AssumeRoleWithWebIdentity",
       "body": )" +
      json(StsAnswer("AssumeRoleWithWebIdentity", "ASIAWEB", "web/secret+&amp;x", "web-session"))
          .dump() +
      "}]"));
  env_ = {{"HOME", home_.path().string()},
          {"AWS_REGION", "eu-west-1"},
          {"AWS_ENDPOINT_URL_SSM", store_.base_uri()},
          {"AWS_ENDPOINT_URL_STS", store_.base_uri()},
          {"AWS_WEB_IDENTITY_TOKEN_FILE", home_ / "token"},
          {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/agent"},
          {"AWS_ROLE_SESSION_NAME", "agent session"},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
  // Captures the log written while the client is built and used, to be searched for secrets
  // afterwards.
  testing::LogCapture logs;
  auto client = Client();
  ASSERT_TRUE(client);
  auto output = client->GetParametersByPath({"/p/", true, ""});
  ASSERT_TRUE(output) << output.error().message();

  auto requests = store_.Requests();
  // Two exchanges and the one store request, in that order.
  ASSERT_EQ(requests.size(), 3u) << "the throttled exchange is tried again";
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(HeaderOf(requests[i], "Authorization"), "") << "the exchange is not signed";
    EXPECT_EQ(HeaderOf(requests[i], "Content-Type"),
              "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(FormOf(requests[i]["body"]), (std::map<std::string, std::string>{
                                               {"Action", "AssumeRoleWithWebIdentity"},
                                               {"Version", "2011-06-15"},
                                               {"RoleArn", "arn:aws:iam::123456789012:role/agent"},
                                               {"RoleSessionName", "agent session"},
                                               {"WebIdentityToken", token}}));
  }
  // The store request must be signed with the keys from the exchange, the decoded secret included.
  ExpectSignatureVerifies(requests[2], {"ASIAWEB", "web/secret+&x", "web-session"}, "eu-west-1");
  ExpectNoSecrets(testing::ReadFile(logs.path()), {token, "web/secret", "web-session"});

  // A refused token: the service's words, without the token they quote.
  store_.SetRules(json::parse(
      R"([{"path": "/", "status": 400, "body": )" +
      json(StsError("InvalidIdentityToken", "Token " + token + " expired")).dump() + "}]"));
  // A new client exchanges the token again, now meeting the refusal rule.
  auto failed = NewClient(OptionsWith(env_));
  ASSERT_FALSE(failed);
  // The client replaces the token where the service's message quotes it with "xxxxx".
  EXPECT_EQ(failed.error().message(),
            "AWS credentials: web identity of AWS_ROLE_ARN arn:aws:iam::123456789012:role/agent: "
            "security token service AssumeRoleWithWebIdentity: 400 Bad Request: "
            "InvalidIdentityToken: Token xxxxx expired");
  ExpectNoSecrets(testing::ReadFile(logs.path()), {token});
}

TEST_F(SsmIntegrationTest, ProfileAssumesItsRoleWithTheSourceProfilesKeys) {
  // The source profile holds only static keys; the ops profile names it and adds the role's
  // options.
  testing::WriteFile(home_ / "credentials",
                     "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base/secret\n");
  testing::WriteFile(home_ / "config",
                     "[profile ops]\nrole_arn = arn:aws:iam::123456789012:role/ops\n"
                     "source_profile = base\nrole_session_name = agent\nexternal_id = EXT-1\n"
                     "duration_seconds = 900\n");
  // "Action=AssumeRole&" keeps the rule from also matching an AssumeRoleWithWebIdentity body.
  store_.SetRules(json::parse(
      R"([{"path": "/", "body_contains": "\"Path\"", "body": "{\"Parameters\":[]}"},
          {"path": "/", "body_contains": "Action=AssumeRole&", "body": )" +
      json(StsAnswer("AssumeRole", "ASIAOPS", "ops-secret", "ops-session")).dump() + "}]"));
  env_ = {{"HOME", home_.path().string()},
          {"AWS_REGION", "eu-west-1"},
          {"AWS_PROFILE", "ops"},
          {"AWS_SHARED_CREDENTIALS_FILE", home_ / "credentials"},
          {"AWS_CONFIG_FILE", home_ / "config"},
          {"AWS_ENDPOINT_URL_SSM", store_.base_uri()},
          {"AWS_ENDPOINT_URL", store_.base_uri()},
          {"AWS_EC2_METADATA_DISABLED", "true"}};
  testing::LogCapture logs;
  auto client = Client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->GetParametersByPath({"/p/", true, ""}));
  auto requests = store_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each option of the profile travels as a form field: external_id as ExternalId,
  // duration_seconds as DurationSeconds.
  EXPECT_EQ(FormOf(requests[0]["body"]),
            (std::map<std::string, std::string>{{"Action", "AssumeRole"},
                                                {"Version", "2011-06-15"},
                                                {"RoleArn", "arn:aws:iam::123456789012:role/ops"},
                                                {"RoleSessionName", "agent"},
                                                {"ExternalId", "EXT-1"},
                                                {"DurationSeconds", "900"}}));
  // The exchange is signed for service "sts" with the base keys; with no session token, no
  // security-token header is demanded.
  ExpectSignatureVerifies(requests[0], {"AKIDBASE", "base/secret", ""}, "eu-west-1", "sts");
  ExpectSignatureVerifies(requests[1], {"ASIAOPS", "ops-secret", "ops-session"}, "eu-west-1");
  ExpectNoSecrets(testing::ReadFile(logs.path()), {"base/secret", "ops-secret", "ops-session"});

  // A refused role is an error of the profile; the base keys are not used in its place.
  store_.SetRules(json::parse(R"([{"path": "/", "status": 403, "body": )" +
                              json(StsError("AccessDenied", "not authorized")).dump() + "}]"));
  auto failed = NewClient(OptionsWith(env_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "AWS credentials: profile ops: security token service AssumeRole: 403 Forbidden: "
            "AccessDenied: not authorized");
  // Two from before plus one refused AssumeRole: a 403 is not tried again and no store request
  // follows.
  EXPECT_EQ(store_.Requests().size(), 3u);
}

TEST_F(SsmIntegrationTest, ContainerCredentialsWithTheirAuthorizationToken) {
  testing::ApiStandin container(testing::ApiStandin::Options{.tls = false});
  // The first credentials request gets a 503 once, which the client must try again; later ones get
  // the keys.
  container.SetRules(json::parse(R"([
    {"method": "GET", "path": "/creds", "status": 503, "times": 1},
    {"method": "GET", "path": "/creds",
     "body": {"AccessKeyId": "ASIACON", "SecretAccessKey": "con-secret", "Token": "con-session",
              "Expiration": "2099-01-01T00:00:00Z"}}
  ])"));
  store_.SetRules(json::parse(R"([{"path": "/", "body": "{\"Parameters\":[]}"}])"));
  testing::WriteFile(home_ / "container-token", "FILE-TOKEN\n");
  struct Case {
    std::string what;
    EnvMap env;
    std::string authorization;
  };
  for (const Case& c : {
           // With both set, the token read from the file is sent and the environment one is
           // ignored.
           Case{"token in a file, which wins",
                {{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", home_ / "container-token"},
                 {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ENV-TOKEN"}},
                "FILE-TOKEN"},
           Case{"token in the environment",
                {{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ENV-TOKEN"}},
                "ENV-TOKEN"},
       }) {
    SCOPED_TRACE(c.what);
    EnvMap env = {{"HOME", home_.path().string()},
                  {"AWS_REGION", "eu-west-1"},
                  {"AWS_ENDPOINT_URL_SSM", store_.base_uri()},
                  {"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.base_uri() + "/creds"},
                  {"AWS_EC2_METADATA_DISABLED", "true"}};
    // insert leaves existing names alone, and the case maps hold only names the base map lacks.
    env.insert(c.env.begin(), c.env.end());
    std::size_t before = container.Requests().size();
    testing::LogCapture logs;
    DefaultChain chain(OptionsWith(env));
    auto found = chain.Credentials();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->keys.AccessKeyId, "ASIACON");
    EXPECT_EQ(found->keys.SecretAccessKey, "con-secret");
    EXPECT_EQ(found->keys.SessionToken, "con-session");
    EXPECT_EQ(chain.credentials_source(), "container credentials");
    auto asked = container.Requests();
    ASSERT_GT(asked.size(), before);
    // The token goes in the Authorization header as is, with the file's trailing newline dropped.
    EXPECT_EQ(HeaderOf(asked.back(), "Authorization"), c.authorization);
    ExpectNoSecrets(testing::ReadFile(logs.path()), {c.authorization, "con-secret", "con-session"});
  }
  // One 503 and one success for the first case, one success for the second.
  EXPECT_EQ(container.Requests().size(), 3u) << "the 503 was tried again";

  // A refused token, and a token that would add a header.
  container.SetRules(json::parse(
      R"([{"status": 401, "body": {"code": "Unauthorized", "message": "token ENV-TOKEN is not valid"}}])"));
  EnvMap env = {{"HOME", home_.path().string()},
                {"AWS_REGION", "eu-west-1"},
                {"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.base_uri() + "/creds"},
                {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ENV-TOKEN"},
                {"AWS_EC2_METADATA_DISABLED", "true"}};
  auto found = DefaultChain(OptionsWith(env)).Credentials();
  ASSERT_FALSE(found);
  // The token that the container service quotes back in its message is replaced with "xxxxx".
  EXPECT_EQ(
      found.error().message(),
      "AWS credentials: container credentials: 401 Unauthorized: Unauthorized: token xxxxx is "
      "not valid");
  // A token with CR LF would add a header line of its own if sent; the client refuses it without
  // quoting it.
  env["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "ENV-TOKEN\r\nX-Injected: 1";
  found = DefaultChain(OptionsWith(env)).Credentials();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "AWS credentials: container credentials: the authorization token holds a line break");
  ExpectNoSecrets(found.error().message(), {"ENV-TOKEN"});
}

TEST_F(SsmIntegrationTest, ThrottlingAndServerErrorsAreTriedAgainABoundedNumberOfTimes) {
  const std::string ok = R"({"path": "/", "body": "{\"Parameters\":[]}"})";
  struct Case {
    std::string what;
    std::string rules;
    std::size_t requests;
    // The number of requests counts the first try; the store answers the last case's ok rule once
    // the failures run out.
    std::string error;  // empty: success
  };
  for (
      const Case& c : {
          // Two 503s then success takes three requests; a 500 that never ends also takes three,
          // then fails, so three tries is the limit.
          Case{"two 503s", R"([{"status": 503, "times": 2}, )" + ok + "]", 3, ""},
          Case{
              "throttled twice",
              R"([{"status": 400, "times": 2, "body": "{\"__type\":\"com.amazonaws.ssm#ThrottlingException\"}"}, )" +
                  ok + "]",
              3, ""},
          Case{"429 once", R"([{"status": 429, "times": 1}, )" + ok + "]", 2, ""},
          Case{"500 for ever", R"([{"status": 500}])", 3,
               "ssm GetParametersByPath /p/: 500 Internal Server Error"},
          Case{
              "a refusal is final",
              R"([{"status": 400, "body": "{\"__type\":\"com.amazonaws.ssm#AccessDeniedException\"}"}])",
              1, "ssm GetParametersByPath /p/: 400 Bad Request: AccessDeniedException"},
      }) {
    SCOPED_TRACE(c.what);
    store_.SetRules(json::parse(c.rules));
    // Building the client asks the store nothing, since the fixture's environment holds static
    // keys.
    auto client = Client();
    ASSERT_TRUE(client);
    std::size_t before = store_.Requests().size();
    auto output = client->GetParametersByPath({"/p/", true, ""});
    // Success compares as an empty text, so one check covers both outcomes.
    EXPECT_EQ(output ? "" : output.error().message(), c.error);
    EXPECT_EQ(store_.Requests().size() - before, c.requests);
  }
}

}  // namespace
}  // namespace pd::ssm
