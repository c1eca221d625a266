/*
 * Tests ErrLogger, which limits how often the same error is logged. A fixture logs to a temporary
 * file at DEBUG level and gives the limiter a steady clock that moves only when a Step adds its
 * delay. Each Update returns whether the error is new; a new error writes a WARN line at once, and
 * a repeat writes WARN again once the interval has passed, or DEBUG when the interval is zero. A
 * success forgets the last error unless the limiter is sticky, and coded errors are compared by
 * code while their message is printed.
 */
#include "log/errlogger.h"

#include <sstream>
#include <vector>

#include "gtest/gtest.h"
#include "log/log.h"
#include "support/support.h"

namespace pd::log {
namespace {

using pd::testing::ReadFile;
using pd::testing::TempDir;
using namespace std::chrono_literals;

// A codedError with a fixed code and message, so two errors can share a code but differ in text.
class ApiError : public codedError {
 public:
  ApiError(std::string code, std::string message)
      : code_(std::move(code)), msg_(std::move(message)) {}
  std::string Code() const override { return code_; }
  std::string Message() const override { return msg_; }

 private:
  std::string code_, msg_;
};

// One call of Update: the error (empty: a success), the time passed before it, and what it must
// return and write ("" for nothing, else the tag and text of the line).
struct Step {
  std::string err;
  std::chrono::seconds after;
  bool is_new;
  std::string line;
};

class ErrLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UseLogfile(path_, nullptr));
    // DEBUG is enabled so the zero-interval repeats reach the file; TearDown puts back stderr and
    // the INFO level for other tests.
    SetLevel(kDebug);
  }
  void TearDown() override {
    UseStderr();
    SetLevel(kInfo);
  }
  SteadyClock Clock() {
    // The limiter reads now_, which moves only when Run adds a step's delay, so the intervals are
    // exact.
    return [this] { return now_; };
  }
  // The text after date, time and pid of the lines written since the last call.
  std::vector<std::string> NewLines() {
    // seen_ is the file offset already returned, so each call yields only the new lines.
    std::string all = ReadFile(path_);
    std::istringstream in(all.substr(seen_));
    seen_ = all.size();
    std::vector<std::string> lines;
    const std::string pid = " pid[" + std::to_string(getpid()) + "]";
    for (std::string line; std::getline(in, line);) {
      // The first 20 characters hold the date and time; the " pid[N]" tag is then removed so lines
      // compare without varying parts.
      line = line.substr(20);
      line.erase(line.find(pid), pid.size());
      lines.push_back(line);
    }
    return lines;
  }
  void Run(currentError& limiter, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i << " " << s.err);
      // Time moves before the Update, so each step's delay counts from the step before.
      now_ += s.after;
      bool got = s.err.empty() ? limiter.Update(nullptr) : limiter.Update(Error(s.err));
      EXPECT_EQ(got, s.is_new);
      std::vector<std::string> want;
      if (!s.line.empty()) want.push_back(s.line);
      EXPECT_EQ(NewLines(), want);
    }
  }

  TempDir dir_;
  std::string path_ = dir_ / "agent.log";
  size_t seen_ = 0;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(ErrLoggerTest, RepeatsWarnOncePerIntervalAndSuccessForgets) {
  currentError limiter = ErrLogger("", 1h, false, Clock());
  // The repeats at 1 s and 3599 s stay silent; at 3600 s the one-hour interval has passed, so WARN
  // is written again while Update still returns false. The success at the seventh step forgets
  // "bang", so the same error is new again.
  Run(limiter, {
                   {"boom", 0s, true, "[WARN] boom"},
                   {"boom", 1s, false, ""},
                   {"boom", 3598s, false, ""},
                   {"boom", 1s, false, "[WARN] boom"},
                   {"boom", 1s, false, ""},
                   {"bang", 1s, true, "[WARN] bang"},
                   {"", 1s, false, ""},
                   {"bang", 1s, true, "[WARN] bang"},
               });
}

TEST_F(ErrLoggerTest, ZeroIntervalSendsRepeatsToDebug) {
  // The prefix comes before the message, with a space between them.
  currentError limiter = ErrLogger("ConnectToDB:", 0s, false, Clock());
  Run(limiter, {
                   {"refused", 0s, true, "[WARN] ConnectToDB: refused"},
                   {"refused", 0s, false, "[DEBUG] ConnectToDB: refused"},
                   {"refused", 10s, false, "[DEBUG] ConnectToDB: refused"},
               });
  // At INFO level the DEBUG repeat is dropped, so nothing is written.
  SetLevel(kInfo);
  EXPECT_FALSE(limiter.Update(Error("refused")));
  EXPECT_TRUE(NewLines().empty());
}

TEST_F(ErrLoggerTest, StickyRemembersAcrossSuccess) {
  // With sticky set, the success does not reset "denied": the next "denied" is not new, and a
  // warning comes again only 602 s after the first, past the 600 s interval.
  currentError limiter = ErrLogger("ConnectToDB:", 10min, true, Clock());
  Run(limiter, {
                   {"denied", 0s, true, "[WARN] ConnectToDB: denied"},
                   {"", 1s, false, ""},
                   {"denied", 1s, false, ""},
                   {"denied", 600s, false, "[WARN] ConnectToDB: denied"},
               });
}

TEST_F(ErrLoggerTest, CodedErrorsCompareByCodeAndPrintTheirMessage) {
  currentError limiter = ErrLogger("", 1h, false, Clock());
  EXPECT_TRUE(limiter.Update(ApiError("E42", "request 1 failed")));
  EXPECT_FALSE(limiter.Update(ApiError("E42", "request 2 failed")));
  EXPECT_TRUE(limiter.Update(ApiError("E43", "request 3 failed")));
  EXPECT_EQ(NewLines(),
            (std::vector<std::string>{"[WARN] request 1 failed", "[WARN] request 3 failed"}));
  // A successful Result counts as success, and a failed one has no code, so its message "request 3
  // failed" differs from the code E43 and the error is new.
  Result<int> ok = 3;
  EXPECT_FALSE(limiter.Update(ok));
  Result<int> failed = Error("request 3 failed");
  EXPECT_TRUE(limiter.Update(failed));  // its message is not the code E43
}

}  // namespace
}  // namespace pd::log
