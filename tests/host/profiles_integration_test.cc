// The profile sender posting to the local API stand-in; the posted profile read back with pprof.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "host/log_capture.h"
#include "host/pprof_reader.h"
#include "host/profiles.h"
#include "support/api_standin.h"

namespace pd::prof {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The bytes of a Base64 text, as coreutils' base64 decodes them.
std::string FromBase64(const std::string& text) {
  // Writes the text to a file and decodes it with the base64 tool into another file, since
  // ChildProcess takes its output as a path.
  pd::testing::TempDir dir;
  pd::testing::WriteFile(dir / "in.txt", text);
  pd::testing::ChildProcess decoder({{"base64", "-d", dir / "in.txt"}, {}, dir / "out.bin", ""});
  // Wait yields a value only when the child ended within 30 s; its exit status is not checked
  // here.
  EXPECT_TRUE(decoder.Wait(30s));
  return pd::testing::ReadFile(dir / "out.bin");
}

class ProfileSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("SSL_CERT_FILE", api_.ca_file().c_str(), 1), 0);
    apiclient::SetBaseURI(api_.base_uri() + "/api");
    client_ = apiclient::NewClient("token");
  }
  // Runs the sender until `requests` profiles reached the stand-in; its result.
  Status RunUntil(const std::string& option, size_t requests) {
    Signal stop;
    Status result;
    std::thread sender(
        [&] { result = SendProfiles(option, APISender(*client_, 42, "pd-redis-metrics"), stop); });
    EXPECT_TRUE(api_.WaitForRequests(requests));
    stop.close();
    sender.join();
    return result;
  }

  pd::testing::LogCapture log_;
  pd::testing::ApiStandin api_;
  std::unique_ptr<apiclient::Client> client_;
};

TEST_F(ProfileSenderTest, PostsAHeapProfileThatPprofReads) {
  // A 20 ms interval makes two posts arrive quickly.
  ASSERT_TRUE(RunUntil("heap/20ms", 2));
  const std::vector<json> got = api_.Requests();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0]["method"], "POST");
  // The host id 42 and agent name given to APISender become parts of the request path.
  EXPECT_EQ(got[0]["path"], "/api/v2/hosts/42/agents/pd-redis-metrics/profiles/heap");
  ASSERT_TRUE(got[0]["json"].is_string()) << got[0];
  // The body's "json" field is a Base64 string of the gzipped profile, decoded here and read with
  // pprof.
  const std::string dump = pd::testing::PprofRaw(FromBase64(got[0]["json"].get<std::string>()));
  EXPECT_NE(dump.find("objects/count space/bytes"), std::string::npos) << dump;
  EXPECT_NE(dump.find("malloc: in use (uordblks)"), std::string::npos) << dump;

  const std::vector<std::string> info = log_.Messages("INFO");
  // info[0] announces the interval and info[1] is the first successful send.
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info[0], "will send heap profile every 20ms");
  EXPECT_EQ(info[1], "sent heap profile");
  EXPECT_TRUE(log_.Messages("WARN").empty());
}

TEST_F(ProfileSenderTest, AFailedSendIsLoggedAndTheSenderGoesOn) {
  // Every request under /api/v2/ gets status 500, so each send fails and is logged as a warning.
  api_.SetRules(json::parse(R"([{"path":"/api/v2/*","status":500}])"));
  ASSERT_TRUE(RunUntil("threads/20ms", 2));
  const std::vector<std::string> warnings = log_.Messages("WARN");
  ASSERT_GE(warnings.size(), 1u);
  // rfind with position 0 is a prefix test; text after the status code is not compared.
  EXPECT_EQ(warnings[0].rfind("error sending threads profile: HTTP Status Code: 500", 0), 0u)
      << warnings[0];
}

TEST_F(ProfileSenderTest, ABadOptionEndsTheSenderAtOnce) {
  // A bad option makes SendProfiles return before waiting, so a never-closed Signal and no extra
  // thread are enough.
  Status result = SendProfiles("cpu", APISender(*client_, 42, "pd-redis-metrics"), Signal());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "prof: option 'cpu' isn't type/duration");
  EXPECT_TRUE(api_.Requests().empty());
}

}  // namespace
}  // namespace pd::prof
