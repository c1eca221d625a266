/*
 * Exercises the error types and two small base helpers. An Error made from an errno gets the call
 * name as a message prefix, a kind and the code. Wrap and WithCause build a cause chain that Is
 * searches link by link. Result and Status hold a value or an Error and throw Panic when the
 * missing side is read.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/process.h"

namespace pd {
namespace {

TEST(ErrorTest, KindsCausesAndWrapping) {
  Error refused = Error::FromErrno("connect", ECONNREFUSED);
  EXPECT_EQ(refused.message(), "connect: connection refused");
  EXPECT_EQ(refused.kind(), ErrorKind::kConnectionRefused);
  EXPECT_EQ(refused.code(), ECONNREFUSED);

  Error dial = refused.Wrap("dial tcp 127.0.0.1:1");
  EXPECT_EQ(dial.message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_TRUE(dial.Is(ErrorKind::kConnectionRefused));
  ASSERT_NE(dial.cause(), nullptr);
  EXPECT_EQ(dial.cause()->message(), "connect: connection refused");

  Error status = Error::WithCause("request failed", ErrorKind::kHTTPStatus, dial);
  EXPECT_TRUE(status.Is(ErrorKind::kConnectionRefused)) << "kinds are found along the cause chain";
  EXPECT_FALSE(status.Is(ErrorKind::kTimeout));
  // Formatting an Error prints only its own message, and the causes below it are left out.
  EXPECT_EQ(fmt::format("got: {}", status), "got: request failed");

  EXPECT_EQ(Error::FromErrno("open /x", ENOENT).message(), "open /x: no such file or directory");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_THROW((void)ok.error(), Panic);

  Result<std::string> bad = Error("boom", ErrorKind::kProtocol);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "boom");
  EXPECT_THROW((void)bad.value(), Panic);

  Status fine;
  EXPECT_TRUE(fine);
  Status failed = Error("no");
  EXPECT_EQ(failed.error().message(), "no");
}

TEST(CryptoTest, KnownDigestsAndRandomness) {
  EXPECT_EQ(crypto::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(crypto::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(crypto::Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  auto a = crypto::RandomBytes(16), b = crypto::RandomBytes(16);
  EXPECT_EQ(a.size(), 16u);
  // Two independent 16-byte draws that matched would mean the bytes are not random.
  EXPECT_NE(a, b);
}

TEST(ProcessTest, ReplacedExitFunctionSeesStatusAndNeverReturns) {
  int seen = -1;
  // Exit calls the replacement and then throws ExitCalled, so control never falls through to
  // ADD_FAILURE.
  ExitFunc previous = SetExitFunc([&](int status) { seen = status; });
  try {
    Exit(3);
    ADD_FAILURE() << "Exit returned";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status(), 3);
  }
  EXPECT_EQ(seen, 3);
  // Restoring the previous function keeps the default exit for later tests.
  SetExitFunc(previous);
}

TEST(ProcessTest, DefaultExitEndsTheProcessWithTheStatus) {
  // EXPECT_EXIT runs the statement in a child process, so the real exit ends only that child.
  EXPECT_EXIT(Exit(7), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace pd
