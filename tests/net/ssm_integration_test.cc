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
#include "net/sigv4.h"
#include "net/ssm.h"
#include "net/ssm_options.h"
#include "support/api_standin.h"

namespace pd::ssm {
namespace {

using nlohmann::json;
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The first header of that name, without regard to case; empty when absent.
std::string HeaderOf(const json& request, const std::string& name) {
  for (const json& header : request["headers"]) {
    if (Lower(header[0]) == Lower(name)) return header[1];
  }
  return "";
}

// Recomputes the signature of a request as the stand-in received it, from the headers its
// Authorization names, and compares.
void ExpectSignatureVerifies(const json& request, const sigv4::Credentials& keys,
                             const std::string& region) {
  std::string authorization = HeaderOf(request, "Authorization");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      authorization, m,
      std::regex(
          "AWS4-HMAC-SHA256 Credential=([A-Z0-9]+)/([0-9]{8})/([a-z0-9-]+)/ssm/aws4_request, "
          "SignedHeaders=([a-z0-9;-]+), Signature=[0-9a-f]{64}")))
      << authorization;
  EXPECT_EQ(m[1], keys.AccessKeyId);
  EXPECT_EQ(m[3], region);
  EXPECT_EQ(m[2], HeaderOf(request, "X-Amz-Date").substr(0, 8));
  std::set<std::string> signed_names;
  std::string list = m[4];
  for (std::size_t start = 0, end; start <= list.size(); start = end + 1) {
    end = std::min(list.find(';', start), list.size());
    signed_names.insert(list.substr(start, end - start));
  }
  for (const char* required :
       {"content-type", "host", "x-amz-date", "x-amz-security-token", "x-amz-target"}) {
    EXPECT_TRUE(signed_names.count(required)) << required << " is not signed: " << list;
  }
  sigv4::Request received{
      request["method"], request["path"], request["query"], {}, request["body"]};
  for (const json& header : request["headers"]) {
    if (signed_names.count(Lower(header[0]))) received.headers.emplace_back(header[0], header[1]);
  }
  auto expected = sigv4::Authorization(received, keys, {region, "ssm"});
  ASSERT_TRUE(expected) << expected.error().message();
  EXPECT_EQ(authorization, *expected);
}

class SsmIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transport trusts the stand-in's CA through the standard variable.
    setenv("SSL_CERT_FILE", store_.ca_file().c_str(), 1);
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
  sigv4::Credentials keys_{"AKIDINTEGRATION", "integration/secret+key", "session-token-1"};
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
  Status parsed = cfg.Parse(config::Process{{"-parameter-store-prefix=/team/redis"}, {}, &out});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(host_id, 42u);
  EXPECT_EQ(log_level, "debug");
  EXPECT_EQ(cfg.CurrentConfig().at("log-level").Source, "awsps");

  auto requests = store_.Requests();
  ASSERT_EQ(requests.size(), 2u);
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
  std::string deep = std::string(100, '[') + std::string(100, ']');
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
    auto output = client->GetParametersByPath({"/p/", true, ""});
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
  env_ = {{"HOME", home_.path().string()},
          {"AWS_ENDPOINT_URL_SSM", store_.base_uri()},
          {"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata.base_uri() + "/"}};
  auto client = Client();
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    auto output = client->GetParametersByPath({"/p/", true, ""});
    ASSERT_TRUE(output) << output.error().message();
  }

  auto asked = metadata.Requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0]["method"], "PUT");
  EXPECT_EQ(HeaderOf(asked[0], "X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  int role_fetches = 0;
  for (std::size_t i = 1; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i].dump());
    EXPECT_EQ(asked[i]["method"], "GET") << "one session token serves every request";
    EXPECT_EQ(HeaderOf(asked[i], "X-aws-ec2-metadata-token"), "imds-session");
    role_fetches += asked[i]["path"] == "/latest/meta-data/iam/security-credentials/agent-role";
  }
  // Expired credentials are fetched again before each request.
  EXPECT_EQ(role_fetches, 3);
  auto stored = store_.Requests();
  ASSERT_EQ(stored.size(), 2u);
  for (const json& request : stored) {
    EXPECT_EQ(HeaderOf(request, "X-Amz-Security-Token"), "role-token");
    ExpectSignatureVerifies(request, {"ASIAROLE", "role-secret", "role-token"}, "eu-south-1");
  }
}

TEST_F(SsmIntegrationTest, InstanceMetadataFailuresEndTheChain) {
  struct Case {
    const char* what;
    json rules;
    std::string error;
  };
  for (const Case& c : {
           Case{"the token request fails", json::parse(R"([{"method": "PUT", "status": 500}])"),
                "instance metadata token: 500 Internal Server Error"},
           Case{"the service does not answer in time",
                json::parse(R"([{"method": "PUT", "delay_ms": 10000}])"),
                "instance metadata token: "},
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
    options.metadata_timeout = std::chrono::milliseconds(200);
    auto client = NewClient(options);
    ASSERT_FALSE(client);
    const std::string& message = client.error().message();
    std::string prefix = "no AWS credentials: AWS_ACCESS_KEY_ID is not set; " + home_ / "" +
                         ".aws/credentials [default] has no keys; ";
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    EXPECT_EQ(message.find("role-secret"), std::string::npos) << message;
  }
}

// Without a token service (version 1), metadata requests go without a token.
TEST_F(SsmIntegrationTest, InstanceMetadataWithoutSessionTokens) {
  testing::ApiStandin metadata(testing::ApiStandin::Options{.tls = false});
  metadata.SetRules(json::parse(R"([
    {"method": "PUT", "status": 405},
    {"path": "/latest/meta-data/placement/region", "body": "us-east-2\n"}
  ])"));
  env_.erase("AWS_REGION");
  env_.erase("AWS_EC2_METADATA_DISABLED");
  env_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = metadata.base_uri();
  auto region = DefaultChain(OptionsWith(env_)).Region();
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(*region, "us-east-2");
  auto asked = metadata.Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(HeaderOf(asked[1], "X-aws-ec2-metadata-token"), "");
}

}  // namespace
}  // namespace pd::ssm
