/*
 * Tests readParameterStore against FakeSsm, a fake that serves canned pages and failures keyed by
 * path and token and records each request it receives. Each test fills the fake's pages, failures
 * or endless flag, makes one read, and checks three things: the merged option values, the error,
 * and the exact requests sent. The last test covers the global client factory hook that
 * NewSsmClient consults, and restores the previous factory before it ends.
 */
#include "config/parameter_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/fake_ssm.h"

namespace pd::config {
namespace {

using Values = std::map<std::string, std::string>;

// The path "/a/b" is requested as "/a/b/". Names under it lose that prefix. A name equal to the
// path, with or without its slash, yields nothing. A name from another path is kept whole. The
// request also asks for decryption and starts with an empty token.
TEST(ParameterStoreTest, NamesBelowThePathBecomeOptions) {
  FakeSsm ssm;
  ssm.pages[{"/a/b/", ""}] = Page({{"/a/b/log-level", "debug"},
                                   {"/a/b/", "same as path"},
                                   {"/a/b", "shorter"},
                                   {"/elsewhere/x", "outside"},
                                   {"/a/b/nested/name", "deep"}});
  ParameterStoreValues read = readParameterStore(&ssm, "/a/b");
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.values,
            (Values{{"log-level", "debug"}, {"/elsewhere/x", "outside"}, {"nested/name", "deep"}}));
  ASSERT_EQ(ssm.requests.size(), 1u);
  EXPECT_EQ(ssm.requests[0].Path, "/a/b/");
  EXPECT_TRUE(ssm.requests[0].WithDecryption);
  EXPECT_EQ(ssm.requests[0].NextToken, "");
}

// Paths are split at commas, and each one gets a trailing slash only if it lacks one. For a
// duplicate name, the first value read wins: x stays 1 although page t1 says 2, and y stays 2
// although /c/ says 4. Paging stops when the fake hands back t2 a second time.
TEST(ParameterStoreTest, PagesUntilTheTokenIsEmptyOrRepeated) {
  FakeSsm ssm;
  ssm.pages[{"a/b/", ""}] = Page({{"a/b/x", "1"}}, "t1");
  ssm.pages[{"a/b/", "t1"}] = Page({{"a/b/x", "2"}, {"a/b/y", "2"}}, "t2");
  ssm.pages[{"a/b/", "t2"}] = Page({{"a/b/z", "3"}}, "t2");
  ssm.pages[{"/c/", ""}] = Page({{"/c/y", "4"}, {"/c/w", "4"}});
  ParameterStoreValues read = readParameterStore(&ssm, "a/b,/c/");
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.values, (Values{{"x", "1"}, {"y", "2"}, {"z", "3"}, {"w", "4"}}));
  EXPECT_EQ(ssm.Sent(), (std::vector<std::pair<std::string, std::string>>{
                            {"a/b/", ""}, {"a/b/", "t1"}, {"a/b/", "t2"}, {"/c/", ""}}));
}

// The failure on page t1 of /a/ stops the whole read, so /b/ is never requested. The value from
// the first page is still returned.
TEST(ParameterStoreTest, FailuresReturnWhatWasGathered) {
  FakeSsm ssm;
  ssm.pages[{"/a/", ""}] = Page({{"/a/x", "1"}}, "t1");
  ssm.failures.emplace(FakeSsm::Key{"/a/", "t1"}, Error("AccessDeniedException: not allowed"));
  ParameterStoreValues read = readParameterStore(&ssm, "/a,/b");
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->message(), "AccessDeniedException: not allowed");
  EXPECT_EQ(read.values, (Values{{"x", "1"}}));
  EXPECT_EQ(ssm.requests.size(), 2u);

  FakeSsm silent;  // answers nothing at all for any path
  // The fake's error message for a request it has no page for is passed through unchanged.
  read = readParameterStore(&silent, "/a");
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->message(), "unexpected EOF");
}

// The error names the path in its slash-terminated form, as it was requested.
TEST(ParameterStoreTest, EndlessPagingIsCut) {
  FakeSsm ssm;
  ssm.endless = true;
  ParameterStoreValues read = readParameterStore(&ssm, "/a");
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->message(), "parameter store path /a/: more than 10000 pages");
}

// An empty path list never touches the client, so a null client is fine. A null client with a path
// to read gives the same message that NewSsmClient gives without a factory.
TEST(ParameterStoreTest, NoPathsNoRequests) {
  ParameterStoreValues read = readParameterStore(nullptr, "");
  EXPECT_FALSE(read.error);
  EXPECT_TRUE(read.values.empty());
  EXPECT_EQ(readParameterStore(nullptr, "/a").error->message(), "failed to create ssm client");
}

// SetSsmClientFactory returns the factory it replaces. Both a missing factory and a factory
// returning a null pointer become the same error, while a factory's own error passes through.
TEST(ParameterStoreTest, ClientFactoryHook) {
  SsmClientFactory previous = SetSsmClientFactory(nullptr);
  EXPECT_EQ(NewSsmClient().error().message(), "failed to create ssm client");

  SetSsmClientFactory([]() -> Result<std::unique_ptr<SsmClient>> {
    return Error("no credentials in the default chain");
  });
  EXPECT_EQ(NewSsmClient().error().message(), "no credentials in the default chain");

  SetSsmClientFactory(
      []() -> Result<std::unique_ptr<SsmClient>> { return std::unique_ptr<SsmClient>(); });
  EXPECT_EQ(NewSsmClient().error().message(), "failed to create ssm client");

  SetSsmClientFactory([]() -> Result<std::unique_ptr<SsmClient>> {
    return std::unique_ptr<SsmClient>(std::make_unique<FakeSsm>());
  });
  auto made = NewSsmClient();
  ASSERT_TRUE(made.ok());
  EXPECT_NE(made->get(), nullptr);
  // The factory is process-wide, so restoring it keeps this test from changing NewSsmClient for
  // later tests.
  SetSsmClientFactory(previous);
}

}  // namespace
}  // namespace pd::config
