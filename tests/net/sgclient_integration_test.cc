// The security gateway client against the local stand-in over TLS: the samples body and headers,
// the decoded answer, error statuses without a byte count, redirects, and the dry run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "net/sgclient.h"
#include "support/api_standin.h"

namespace pd::sgclient {
namespace {

using nlohmann::json;

class SgClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("SSL_CERT_FILE", api_.ca_file().c_str(), 1), 0);
    SetBaseURI(api_.base_uri());
    client_ = NewClient("");
  }

  void Answer(json rule) {
    rule["path"] = "/v1/queries/samples";
    api_.SetRules(json::array({rule}));
  }

  pd::testing::ApiStandin api_;
  std::unique_ptr<Client> client_;
  const std::vector<QuerySample> samples_ = {
      {"SELECT 1", {}, "no plan", ""},
      {"SELECT <2>", {R"({"Plan": {"Node Type": "Result"}})"}, "", "sg-1"},
  };
};

TEST_F(SgClientTest, SavesSamplesAndReadsTheIdentifiers) {
  Answer({{"body", R"({"hashes":["h1","h2"],"known":1,"queued":1,"overload":0,"extra":[{}]})"}});
  ValueReply<SaveSamplesResponse> reply = client_->Queries.SaveSamples(samples_);
  ASSERT_TRUE(reply.error.ok()) << reply.error.error().message();
  EXPECT_EQ(reply.value, (SaveSamplesResponse{{"h1", "h2"}, 1, 1, 0}));

  ASSERT_TRUE(api_.WaitForRequests(1));
  const json r = api_.Requests().at(0);
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/v1/queries/samples");
  EXPECT_EQ(r["gzip"], true);
  EXPECT_EQ(r["body"], R"([{"text":"SELECT 1","plan":null,"planErrMsg":"no plan"},)"
                       R"({"text":"SELECT \u003c2\u003e","plan":{"Plan":{"Node Type":"Result"}},)"
                       R"("planErrMsg":"","pdsgId":"sg-1"}])");
  const json want_headers = json::array({
      {"Accept", "application/json"},
      {"Authorization", "Bearer"},  // "Bearer " less the blank HTTP drops from field values
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"User-Agent", "palimond-cpp-sg-client/v0.1"},
      {"Content-Type", "application/json"},
      {"Content-Encoding", "gzip"},
  });
  for (const json& h : want_headers) {
    EXPECT_NE(std::find(r["headers"].begin(), r["headers"].end(), h), r["headers"].end())
        << h << " in " << r["headers"];
  }
}

TEST_F(SgClientTest, FailuresCarryTheirTexts) {
  struct Case {
    json rule;
    std::string error;
    int status;  // 0: no response
  };
  const Case cases[] = {
      {{{"status", 503}}, "HTTP Status Code: 503 Service Unavailable", 503},
      {{{"redirect", "https://localhost:1/x"}},
       "Post \"" + api_.base_uri() +
           "/v1/queries/samples\": sg-client does not follow HTTP redirects",
       302},
      {{{"body", R"({"hashes":"h1"})"}},
       R"(answer field "hashes" is a JSON string, not a list)",
       200},
      {{{"body", R"({"hashes":[1]})"}},
       R"(answer field "hashes" item 0 is a JSON number, not a text)",
       200},
      {{{"body", R"({"known":1.5})"}},
       R"(answer field "known" is a JSON fraction, not an integer)",
       200},
      {{{"body", R"(["h1"])"}}, "answer is a JSON array, not an object", 200},
      {{{"close", true}}, "Post \"" + api_.base_uri() + "/v1/queries/samples\": ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    Answer(c.rule);
    ValueReply<SaveSamplesResponse> reply = client_->Queries.SaveSamples(samples_);
    ASSERT_FALSE(reply.error.ok());
    EXPECT_TRUE(reply.error.error().message().starts_with(c.error))
        << reply.error.error().message();
    EXPECT_EQ(reply.response ? reply.response->status_code : 0, c.status);
  }
}

TEST_F(SgClientTest, NothingIsSentForADryRunOrAPlanThatIsNotJSON) {
  client_->SetReadOnly(true);
  ValueReply<SaveSamplesResponse> dry = client_->Queries.SaveSamples(samples_);
  ASSERT_TRUE(dry.error.ok());
  EXPECT_EQ(dry.value, SaveSamplesResponse{});
  ASSERT_TRUE(dry.response);
  EXPECT_EQ(dry.response->status, "200 OK");
  client_->SetReadOnly(false);

  std::vector<QuerySample> bad = samples_;
  bad[1].Plan.json = "{\"Plan\":";
  ValueReply<SaveSamplesResponse> refused = client_->Queries.SaveSamples(bad);
  ASSERT_FALSE(refused.error.ok());
  EXPECT_EQ(refused.error.error().message(), "query sample 1 plan: not a valid JSON value");
  EXPECT_FALSE(refused.response);

  ASSERT_TRUE(client_->Queries.SaveSamples(samples_).error.ok());
  ASSERT_TRUE(api_.WaitForRequests(1));
  EXPECT_EQ(api_.Requests().size(), 1u);
}

}  // namespace
}  // namespace pd::sgclient
