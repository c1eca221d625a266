// The tag syncer against the local API stand-in, on a real ticker with a short period: what it
// sends, when it sends nothing, and how it logs failed updates without repeating them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/process.h"
#include "framework/tags.h"
#include "host/log_capture.h"
#include "net/apiclient.h"
#include "support/api_standin.h"

namespace pd::tags {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kPeriodTicks = 3;

// One stand-in, one client and one fast ticker with a syncer on it. A watcher subscription gets
// the same ticks as the syncer, so the test can let the syncer see whole periods go by.
class Rig {
 public:
  explicit Rig(const std::string& mode, const json& rules = json::array()) {
    EXPECT_EQ(setenv("SSL_CERT_FILE", api.ca_file().c_str(), 1), 0);
    api.SetRules(rules);
    apiclient::SetBaseURI(api.base_uri() + "/api");
    client_ = apiclient::NewClient("token");
    syncer = NewSyncer(42, ticker_->Subscribe("TagSyncer"), *client_, mode, {kPeriodTicks});
  }
  ~Rig() {
    ticker_->Stop();
    watch_->Unsubscribe();
    // The syncer task unsubscribes on its way out; after that it no longer uses the client.
    EXPECT_TRUE(ticker_->FinishCh().wait_for(10s));
  }

  void PassPeriods(int periods) {
    for (int i = 0; i < periods * kPeriodTicks; ++i) ASSERT_TRUE(watch_->C().recv_for(10s));
  }
  // Registers `source`, sends it one list and closes it.
  void SendOnce(const std::string& source, std::vector<Tag> tags) {
    std::shared_ptr<Chan<TagsPayload>> ch = syncer->AddSource(source);
    ASSERT_TRUE(ch->send({std::move(tags), {}}));
    ch->close();
  }

  pd::testing::ApiStandin api;
  std::shared_ptr<Syncer> syncer;

 private:
  std::unique_ptr<apiclient::Client> client_;
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::New(10ms, -1ns);
  std::shared_ptr<polytick::Subscriber> watch_ = ticker_->Subscribe("watch");
};

// The tags of a recorded request as sorted "key=value" texts.
std::vector<std::string> Sent(const json& request) {
  std::vector<std::string> out;
  for (const json& t : request["json"]["additions"])
    out.push_back(t["key"].get<std::string>() + "=" + t["value"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TagSyncerTest, HostTagsReachTheApiOnceAsTheCleanedSetInEitherMode) {
  pd::testing::LogCapture log;
  for (const std::string mode : {"merge", "mirror"}) {
    SCOPED_TRACE(mode);
    Rig rig(mode);
    rig.SendOnce("HostTags", {{"env:prod", ""}, {"team=db ops", ""}});
    ASSERT_TRUE(rig.api.WaitForRequests(1));
    rig.PassPeriods(3);
    // A changed set goes out at once, so the periods in between ran and sent nothing.
    rig.SendOnce("Other", {{"x", "1"}, {"x", "0"}});
    ASSERT_TRUE(rig.api.WaitForRequests(2));

    const std::vector<json> got = rig.api.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["method"], "PUT");
    EXPECT_EQ(got[0]["path"], "/api/v2/hosts/42/tags");
    EXPECT_EQ(Sent(got[0]), (std::vector<std::string>{"env:prod=", "team_db_ops="}));
    EXPECT_EQ(Sent(got[1]), (std::vector<std::string>{"env:prod=", "team_db_ops=", "x=1"}));
    const json removals = mode == "mirror" ? json::array({"*"}) : json(nullptr);
    EXPECT_EQ(got[0]["json"]["removals"], removals);
    EXPECT_EQ(got[1]["json"]["removals"], removals);
  }
  const std::vector<std::string> info = log.Messages("INFO");
  EXPECT_EQ(std::count(info.begin(), info.end(), "updated tags to [{env:prod } {team_db_ops }]"),
            2);
}

TEST(TagSyncerTest, AFailedUpdateIsLoggedAndNotRepeated) {
  struct Case {
    int status;
    std::string warning;  // how the logged line starts
  };
  for (const Case& c : {Case{500, "can't update tags: HTTP Status Code: 500"},
                        Case{204, "can't update tags: HTTP 204"}}) {
    SCOPED_TRACE(c.status);
    pd::testing::LogCapture log;
    {
      Rig rig("merge", json::array({{{"path", "/api/v2/hosts/42/tags"}, {"status", c.status}}}));
      rig.SendOnce("HostTags", {{"env", "prod"}});
      ASSERT_TRUE(rig.api.WaitForRequests(1));
      rig.PassPeriods(3);
      rig.SendOnce("Other", {{"x", "1"}});
      ASSERT_TRUE(rig.api.WaitForRequests(2));
      rig.PassPeriods(3);
      EXPECT_EQ(rig.api.Requests().size(), 2u);
    }
    // The rig's end waits for the syncer task: the second answer is logged by now, however slowly
    // it came.
    const std::vector<std::string> warnings = log.Messages("WARN");
    ASSERT_EQ(warnings.size(), 2u);
    for (const std::string& w : warnings) EXPECT_EQ(w.rfind(c.warning, 0), 0u) << w;
    EXPECT_TRUE(log.Messages("INFO").empty());
  }
}

TEST(TagSyncerTest, MirrorWaitsUntilEverySourceStillRegisteredHasDelivered) {
  Rig rig("mirror");
  std::shared_ptr<Chan<TagsPayload>> late = rig.syncer->AddSource("Late");
  // A source that closes without tags is forgotten and no longer waited for.
  rig.syncer->AddSource("Silent")->close();
  rig.SendOnce("HostTags", {{"env", "prod"}});
  rig.PassPeriods(3);
  EXPECT_TRUE(rig.api.Requests().empty());

  ASSERT_TRUE(late->send({{{"zone", "b"}}, {}}));
  ASSERT_TRUE(rig.api.WaitForRequests(1));
  // The open source sends again: its new list replaces its old one.
  ASSERT_TRUE(late->send({{{"zone", "c"}}, {}}));
  ASSERT_TRUE(rig.api.WaitForRequests(2));
  const std::vector<json> got = rig.api.Requests();
  EXPECT_EQ(Sent(got[0]), (std::vector<std::string>{"env=prod", "zone=b"}));
  EXPECT_EQ(Sent(got[1]), (std::vector<std::string>{"env=prod", "zone=c"}));
  late->close();
}

TEST(TagSyncerTest, RegisteringASourceTwiceEndsTheProcess) {
  pd::testing::LogCapture log;
  Rig rig("merge");
  ExitFunc previous = SetExitFunc([](int status) { EXPECT_EQ(status, 1); });
  std::shared_ptr<Chan<TagsPayload>> first = rig.syncer->AddSource("HostTags");
  EXPECT_THROW(rig.syncer->AddSource("HostTags"), ExitCalled);
  SetExitFunc(previous);
  first->close();
  EXPECT_EQ(log.Messages("FATAL"),
            (std::vector<std::string>{"tag source HostTags already registered: true"}));
}

}  // namespace
}  // namespace pd::tags
