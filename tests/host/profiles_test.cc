#include "host/profiles.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <regex>
#include <thread>

#include "host/pprof_reader.h"

#ifdef __has_feature
#define PD_HAS_FEATURE(x) __has_feature(x)
#else
#define PD_HAS_FEATURE(x) 0
#endif

namespace pd::prof {
namespace {

#if defined(__SANITIZE_ADDRESS__) || PD_HAS_FEATURE(address_sanitizer)
constexpr bool kGlibcMalloc = false;
#else
constexpr bool kGlibcMalloc = true;
#endif

using namespace std::chrono_literals;
using pd::testing::PprofRaw;

TEST(ProfilesTest, ParseOptionReadsTypeAndIntervalAndNamesWhatIsWrong) {
  struct Case {
    std::string option, error;
  };
  const std::vector<Case> bad = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"heap/1m/2m", "prof: option 'heap/1m/2m' isn't type/duration"},
      {"heap/soon", "prof: bad duration in option 'heap/soon': time: invalid duration \"soon\""},
      {"heap/0s", "prof: bad duration in option 'heap/0s': not positive"},
      {"goroutine/1m", "prof: bad profile type in option 'goroutine/1m'"},
      {"/1m", "prof: bad profile type in option '/1m'"},
  };
  for (const Case& c : bad) {
    Result<Request> r = ParseOption(c.option);
    ASSERT_FALSE(r) << c.option;
    EXPECT_EQ(r.error().message(), c.error);
  }
  for (std::string_view type : kTypes) {
    Result<Request> r = ParseOption(std::string(type) + "/1m30s");
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(r->type, type);
    EXPECT_EQ(r->interval, 90s);
  }
}

TEST(ProfilesTest, TheLongestIntervalSendsNothingBeforeItEnds) {
  // The longest interval a duration can name: the sender must wait, not send in a loop.
  std::atomic<int> sent{0};
  Signal stop;
  std::thread sender([&] {
    EXPECT_TRUE(SendProfiles(
        "heap/2562047h",
        [&](std::string_view, std::string_view) {
          ++sent;
          return Status();
        },
        stop));
  });
  EXPECT_FALSE(stop.wait_for(200ms));
  stop.close();
  sender.join();
  EXPECT_EQ(sent.load(), 0);
}

// A thread with a known name that waits until the test ends.
class NamedWaiter {
 public:
  NamedWaiter() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "prof-waiter");
      started_.close();
      done_.wait();
    });
    started_.wait();
  }
  ~NamedWaiter() {
    done_.close();
    thread_.join();
  }

 private:
  Signal started_, done_;
  std::thread thread_;
};

TEST(ProfilesTest, EveryTypeIsAProfilePprofReads) {
  NamedWaiter waiter;
  const Signal never;
  struct Case {
    std::string type;
    std::vector<std::string> wanted;  // texts of pprof's dump
  };
  const std::vector<Case> cases = {
      // AddressSanitizer's allocator is invisible to mallinfo2, so only glibc's shows bytes in use.
      {"heap",
       {"objects/count space/bytes", kGlibcMalloc ? "malloc: in use (uordblks)" : "malloc:",
        "Comment: heap: the allocator's statistics"}},
      {"threads", {"threads/count", "thread:[prof-waiter]", "Comment: threads: the current stack"}},
      {"block", {"contentions/count delay/nanoseconds", "thread prof-waiter (", "tid:["}},
      {"mutex", {"Comment: mutex: lock contention is not recorded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Result<std::string> profile = Collect(c.type, 0s, never);
    ASSERT_TRUE(profile) << profile.error().message();
    const std::string dump = PprofRaw(*profile);
    for (const std::string& w : c.wanted) EXPECT_NE(dump.find(w), std::string::npos) << w << dump;
  }
}

TEST(ProfilesTest, ThreadsProfileHoldsEveryThreadsStack) {
  NamedWaiter waiter;
  const std::string dump = PprofRaw(*Collect("threads", 0s, Signal()));
  // One sample per thread, the test's own and the waiter at least, each with its stack and the
  // names of its functions: from the C library's dynamic symbols and from the executable's
  // symbol table (the waiter is in its Signal, closing one or waiting on the other).
  EXPECT_NE(dump.find("thread:[profiles_test]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("thread:[prof-waiter]"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" __libc_start_main "), std::string::npos) << dump;
  EXPECT_NE(dump.find(" pd::prof::Collect"), std::string::npos) << dump;
  EXPECT_NE(dump.find(" pd::Signal::"), std::string::npos) << dump;
}

TEST(ProfilesTest, CpuProfileSamplesABusyThread) {
  // The burner ends the profile once it has used 300 ms of CPU, however loaded the machine is.
  Signal enough;
  std::thread burner([&] {
    volatile uint64_t x = 0;
    for (timespec used{}; used.tv_sec == 0 && used.tv_nsec < 300'000'000;
         clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used)) {
      for (int i = 0; i < 100'000; ++i) x = x + 1;
    }
    enough.close();
  });
  Result<std::string> profile = Collect("cpu", 60s, enough);
  burner.join();
  ASSERT_TRUE(profile) << profile.error().message();
  const std::string dump = PprofRaw(*profile);
  EXPECT_NE(dump.find("PeriodType: cpu nanoseconds"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Period: 10000000"), std::string::npos) << dump;
  // Samples are listed as "count nanoseconds: location ids"; 300 ms of CPU are about 30.
  std::smatch m;
  int64_t samples = 0;
  std::string rest = dump;
  static const std::regex row(R"(\n\s+(\d+)\s+(\d+): [0-9 ]+)");
  while (std::regex_search(rest, m, row)) {
    samples += std::stoll(m[1]);
    EXPECT_EQ(std::stoll(m[2]), std::stoll(m[1]) * 10'000'000);
    rest = m.suffix();
  }
  EXPECT_GE(samples, 15) << dump;
  // The burner's own code is where they fell.
  // g++ names the lambda "{lambda()#1}", clang "$_1".
  EXPECT_NE(dump.find("CpuProfileSamplesABusyThread_Test::TestBody()::"), std::string::npos)
      << dump;
}

[[gnu::noinline]] void StartHere() { RecordThreadCreation(); }

TEST(ProfilesTest, ThreadCreateCountsEachCreationStack) {
  const std::string before = PprofRaw(*Collect("threadcreate", 0s, Signal()));
  // Not unrolled: three creations from one stack.
  volatile int n = 3;
  for (int i = 0; i < n; ++i) StartHere();
  const std::string after = PprofRaw(*Collect("threadcreate", 0s, Signal()));
  EXPECT_EQ(before.find("\n          3: "), std::string::npos) << before;
  EXPECT_NE(after.find("\n          3: "), std::string::npos) << after;
}

}  // namespace
}  // namespace pd::prof
