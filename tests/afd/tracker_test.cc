/*
 * Tests the fault tracker, which exchanges fault events with other agents through files in one
 * shared directory. The recorder writes each recent fault of this agent as one JSON line, in a
 * file named from FaultFileName and the event UUID. On each tick the watcher lists the directory
 * and forwards other agents' recently modified files once each. It records in FaultsSeen when it
 * saw each file and deletes files seen more than five seconds ago. Links, FIFOs, oversized,
 * malformed or oddly named entries get one warning each, with none of their contents logged, and
 * are deleted too. Start runs both loops on ticker subscriptions that end together.
 */
#include "afd/tracker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "host/log_capture.h"

namespace pd::tracker {
namespace {

using namespace std::chrono_literals;
using apiclient::Event;
using polytick::Time;
namespace fs = std::filesystem;

// Fills every field the tests compare. Only start and uuid vary between events.
Event MakeEvent(uint32_t start, const std::string& uuid) {
  Event e;
  e.Start = start;
  e.UUID = uuid;
  e.Host = 7;
  e.Type = "Redis Server Stall";
  e.Category = "stall";
  e.Score = 0.5;
  return e;
}

// Sets both access and modification time to t. AT_SYMLINK_NOFOLLOW changes a link itself, never
// its target.
void SetModTime(const std::string& path, Time t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // since - secs is the sub-second remainder, so t = 10.25 s gives {10, 250000000}.
  const timespec ts{secs.count(),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()};
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Counts lines that contain part anywhere, for log messages whose full text is not fixed.
int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

class TrackerTest : public ::testing::Test {
 protected:
  // The event UUID replaces %s in FaultFileName, as the recorder's file names show. Names starting
  // with pd-redis-metrics are this agent's own, and the watcher skips them.
  TrackerTest() {
    fs::create_directory(dir_path());
    tracker_.NotifyDir = dir_path() + "/";
    tracker_.FaultFileName = "pd-redis-metrics-%s.fault";
    tracker_.Host = 42;
    tracker_.AgentName = "pd-redis-metrics";
  }
  std::string dir_path() const { return tmp_ / "faults"; }
  std::string In(const std::string& name) const { return dir_path() + "/" + name; }
  // Another agent's fault file, modified at `modified`.
  void Drop(const std::string& name, const Event& e, Time modified) {
    // One JSON line per file, the same form the recorder writes.
    testing::WriteFile(In(name), apiclient::ToJSON(e) + "\n");
    // This is set after writing, because writing would reset the modification time.
    SetModTime(In(name), modified);
  }
  std::string Status(const std::string& task) { return registry_->TaskStatus(task); }

  testing::LogCapture log_;
  testing::TempDir tmp_;
  Tracker tracker_;
  std::shared_ptr<checkin::Registry> registry_ = checkin::Registry::New();
  // The watcher reports its check-ins through this state, and Status reads them back by task name.
  std::shared_ptr<checkin::State> watcher_state_ =
      registry_->StartWithTimeout("tracker.detectFaults", 0ns);
  Chan<Event> out_{5};
  // The tick time of the first pass; fault files are stamped relative to it.
  const Time t0_ = std::chrono::system_clock::now();
};

TEST_F(TrackerTest, WatcherForwardsRecentFilesOnceAndDeletesSeenFilesAfterFiveSeconds) {
  // u1 was modified 10 s before the tick and u2 10 minutes before. own carries this agent's
  // prefix, and notes.txt lacks the .fault ending.
  const Event recent = MakeEvent(1'700'000'000, "u1");
  Drop("pd-mysql-metrics-u1.fault", recent, t0_ - 10s);
  Drop("pd-mysql-metrics-u2.fault", MakeEvent(1'700'000'000, "u2"), t0_ - 10min);
  Drop("pd-redis-metrics-own.fault", MakeEvent(1'700'000'000, "own"), t0_);
  testing::WriteFile(In("notes.txt"), "not a fault");

  // In one pass at t0_, only u1 is forwarded and acknowledged in the INFO log.
  tracker_.DetectOnce(t0_, out_, *watcher_state_);
  std::optional<Event> got = out_.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, recent);
  EXPECT_FALSE(out_.try_recv()) << "the old file and this agent's own are not handed on";
  EXPECT_EQ(log_.Messages("INFO"),
            std::vector<std::string>{"acknowledged fault pd-mysql-metrics-u1.fault"});
  EXPECT_EQ(Status("tracker.detectFaults"), "OK");
  // Both other agents' files are remembered, the old u2 as well, although only u1 was forwarded.
  EXPECT_EQ(tracker_.FaultsSeen.size(), 2u);

  // Another agent's watcher may remove a file first: its name is then forgotten.
  Drop("pd-mysql-metrics-u3.fault", MakeEvent(1'700'000'000, "u3"), t0_ - 10min);
  // u3 is remembered by this pass, so deleting it afterwards shows whether the next pass drops the
  // missing name.
  tracker_.DetectOnce(t0_ + 1s, out_, *watcher_state_);
  EXPECT_TRUE(tracker_.FaultsSeen.contains("pd-mysql-metrics-u3.fault"));
  fs::remove(In("pd-mysql-metrics-u3.fault"));

  // At +5 s nothing is deleted yet: a file must have been seen more than five seconds ago.
  tracker_.DetectOnce(t0_ + 5s, out_, *watcher_state_);
  EXPECT_FALSE(tracker_.FaultsSeen.contains("pd-mysql-metrics-u3.fault"));
  EXPECT_FALSE(out_.try_recv()) << "a seen file is handed on once";
  EXPECT_TRUE(fs::exists(In("pd-mysql-metrics-u1.fault"))) << "not more than 5 s seen yet";

  // At +6 s, u1 and u2 (seen at t0_) are deleted. own and notes.txt stay, and FaultsSeen ends up
  // empty.
  tracker_.DetectOnce(t0_ + 6s, out_, *watcher_state_);
  EXPECT_FALSE(fs::exists(In("pd-mysql-metrics-u1.fault")));
  EXPECT_FALSE(fs::exists(In("pd-mysql-metrics-u2.fault"))) << "old files are deleted too";
  EXPECT_TRUE(fs::exists(In("pd-redis-metrics-own.fault")));
  EXPECT_TRUE(fs::exists(In("notes.txt")));
  EXPECT_TRUE(tracker_.FaultsSeen.empty());
  EXPECT_FALSE(out_.try_recv());
}

TEST_F(TrackerTest, FullQueueLeavesTheFileForTheNextTick) {
  Drop("pd-mysql-metrics-u1.fault", MakeEvent(1, "u1"), t0_);
  Chan<Event> full(1);
  // With its only slot taken, the send fails and logs at DEBUG instead of blocking.
  ASSERT_TRUE(full.try_send(Event{}));
  tracker_.DetectOnce(t0_, full, *watcher_state_);
  EXPECT_EQ(CountContaining(log_.Messages("DEBUG"), "couldn't send fault notification to channel"),
            1);
  // The file is not recorded as seen, so the next tick offers it again.
  EXPECT_TRUE(tracker_.FaultsSeen.empty());

  ASSERT_TRUE(full.try_recv());
  tracker_.DetectOnce(t0_ + 1s, full, *watcher_state_);
  std::optional<Event> got = full.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "u1");
  // FaultsSeen maps a file name to the tick time of the pass that handed it on.
  EXPECT_EQ(tracker_.FaultsSeen.at("pd-mysql-metrics-u1.fault"), t0_ + 1s)
      << "the five seconds count from the tick that took it";
}

TEST_F(TrackerTest, MissingDirectoryIsAnErrorUntilItExists) {
  // Without the directory, opening it fails: the status becomes Error and one WARN names the path.
  fs::remove(dir_path());
  tracker_.DetectOnce(t0_, out_, *watcher_state_);
  EXPECT_EQ(Status("tracker.detectFaults"), "Error");
  EXPECT_EQ(log_.Messages("WARN"),
            std::vector<std::string>{"open " + dir_path() + "/: no such file or directory"});

  // No restart is needed: once the directory exists again, the next pass reports OK and forwards.
  fs::create_directory(dir_path());
  Drop("pd-mysql-metrics-u1.fault", MakeEvent(1, "u1"), t0_);
  tracker_.DetectOnce(t0_ + 1s, out_, *watcher_state_);
  EXPECT_EQ(Status("tracker.detectFaults"), "OK");
  EXPECT_TRUE(out_.try_recv());
}

// Each entry below must draw exactly one WARN and be handed on to no one. The log must never show
// the secret file's text or a line begun by the newline in a forged name.
TEST_F(TrackerTest, HostileEntriesAreNeverReadShownOrFollowedAndAllGetDeleted) {
  const std::string secret = tmp_ / "secret";
  testing::WriteFile(secret, "TOPSECRET root:$6$hash:19000:0:99999:7:::\n");
  // A symlink, a second hard link to the same file (link count 2) and a FIFO, all with the .fault
  // ending.
  ASSERT_EQ(symlink(secret.c_str(), In("pd-x-link.fault").c_str()), 0);
  ASSERT_EQ(link(secret.c_str(), In("pd-x-hard.fault").c_str()), 0);
  ASSERT_EQ(mkfifo(In("pd-x-fifo.fault").c_str(), 0600), 0);
  {
    // Sparse: a gigabyte that takes no room.
    int fd = open(In("pd-x-huge.fault").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extending to 1 << 30 bytes without writing passes the 65536-byte limit while using no disk
    // space.
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    close(fd);
  }
  testing::WriteFile(In("pd-x-bad.fault"), "TOPSECRET not json {");
  // Valid JSON, but start holds a string where an unsigned 32-bit integer is required.
  testing::WriteFile(In("pd-x-wrong.fault"), R"({"uuid":"TOPSECRET","start":"TOPSECRET"})");
  // A newline inside the name. The warning must show the name quoted, with the newline escaped.
  Drop("pd-x-\n[FATAL] forged.fault", MakeEvent(1, "n"), t0_);

  tracker_.DetectOnce(t0_, out_, *watcher_state_);
  EXPECT_FALSE(out_.try_recv()) << "nothing of these is handed on";

  const std::vector<std::string> warnings = log_.Messages("WARN");
  const std::string d = dir_path() + "/";
  for (const std::string& expected : {
           "open " + d + "pd-x-link.fault: too many levels of symbolic links",
           "read " + d + "pd-x-hard.fault: 2 links to the file",
           "read " + d + "pd-x-fifo.fault: not a regular file",
           "read " + d + "pd-x-huge.fault: larger than 65536 bytes",
           std::string(
               "Couldn't unmarshall JSON for fault file pd-x-bad.fault: invalid JSON at byte 1"),
           std::string("Couldn't unmarshall JSON for fault file pd-x-wrong.fault: event field "
                       "\"start\": want unsigned 32-bit integer, got string"),
           "read \"" + d + "pd-x-\\n[FATAL] forged.fault\": control characters in the name",
       }) {
    EXPECT_EQ(CountContaining(warnings, expected), 1) << expected;
  }
  // Seven entries, seven warnings: nothing else is warned about.
  EXPECT_EQ(warnings.size(), 7u);
  const std::string whole_log = testing::ReadFile(log_.path());
  // The check covers the whole log file, not just the captured WARN messages.
  EXPECT_EQ(whole_log.find("TOPSECRET"), std::string::npos) << whole_log;
  EXPECT_EQ(whole_log.find("\n[FATAL]"), std::string::npos) << "no forged line";

  // A pass more than five seconds later deletes every rejected entry, links included.
  tracker_.DetectOnce(t0_ + 6s, out_, *watcher_state_);
  EXPECT_TRUE(fs::is_empty(dir_path())) << "every entry is removed";
  EXPECT_EQ(testing::ReadFile(secret), "TOPSECRET root:$6$hash:19000:0:99999:7:::\n")
      << "removing the links leaves their target alone";
}

// Runs the recorder over the ticks and faults queued so far and until the faults queue is closed.
void RunRecorder(Tracker& tracker, Chan<Time>& ticks, Chan<Event>& faults, checkin::State& state) {
  // Closing faults first lets recordFaults return after draining what was queued, so join cannot
  // wait forever.
  faults.close();
  std::thread recorder([&] { tracker.recordFaults(ticks, faults, state); });
  recorder.join();
}

TEST_F(TrackerTest, RecorderWritesRecentFaultsWithMode0640AndIgnoresOldOnes) {
  umask(0);  // the files' mode does not depend on it
  auto state = registry_->StartWithTimeout("tracker.recordFaults", 0ns);
  const uint32_t now = 1'700'000'000;
  // A start 120 s before the tick is still recent, and the next event at 121 s is too old, so the
  // limit includes 120 s exactly.
  const Event recent = MakeEvent(now - 120, "0123456789abcdef0123456789abcdef");
  Chan<Time> ticks(1);
  Chan<Event> faults(5);
  // The recorder judges each event's age against this tick time.
  ASSERT_TRUE(ticks.send(Time(std::chrono::seconds(now))));
  ASSERT_TRUE(faults.send(recent));
  ASSERT_TRUE(faults.send(MakeEvent(now - 121, "old")));
  RunRecorder(tracker_, ticks, faults, *state);
  // Restores the usual umask for the tests that follow.
  umask(022);

  // FaultFileName with the event UUID in place of %s, inside NotifyDir.
  const std::string path = In("pd-redis-metrics-0123456789abcdef0123456789abcdef.fault");
  EXPECT_EQ(testing::ReadFile(path), apiclient::ToJSON(recent) + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The write goes through name.tmp, as the next test shows, and that file is gone once the final
  // file exists.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(fs::exists(In("pd-redis-metrics-old.fault")));
  EXPECT_EQ(Status("tracker.recordFaults"), "OK");

  const std::vector<std::string> debug = log_.Messages("DEBUG");
  // The DEBUG line prints the event start and the tick as UTC times, followed by the event's
  // fields.
  EXPECT_EQ(CountContaining(debug,
                            "fault is recent (2023-11-14 22:11:20.000 UTC now:2023-11-14 "
                            "22:13:20.000 UTC): apiclient.Event{Start:1699999880, "
                            "UUID:\"0123456789abcdef0123456789abcdef\", Host:7,"),
            1);
  EXPECT_EQ(CountContaining(debug,
                            "fault is too old, ignoring: apiclient.Event{Start:1699999879, "
                            "UUID:\"old\""),
            1);

  // The watcher of this agent leaves its own file alone.
  tracker_.DetectOnce(Time(std::chrono::seconds(now + 60)), out_, *watcher_state_);
  // The recorder's file carries this agent's own prefix, so the watcher neither forwards nor
  // deletes it.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(out_.try_recv());
}

TEST_F(TrackerTest, RecorderNeverWritesThroughAPlantedLinkOrFifoAndReportsFailures) {
  auto state = registry_->StartWithTimeout("tracker.recordFaults", 0ns);
  const std::string target = tmp_ / "target";
  testing::WriteFile(target, "keep");
  // A symlink and a FIFO are placed at the recorder's temporary paths. Opening either must fail
  // rather than write through to what lies behind it.
  ASSERT_EQ(symlink(target.c_str(), In("pd-redis-metrics-planted.fault.tmp").c_str()), 0);
  Chan<Time> ticks(1);
  Chan<Event> faults(5);
  ASSERT_EQ(mkfifo(In("pd-redis-metrics-fifo.fault.tmp").c_str(), 0600), 0);
  ASSERT_TRUE(faults.send(MakeEvent(1, "planted")));
  ASSERT_TRUE(faults.send(MakeEvent(1, "fifo")));
  // A UUID holding slashes and .. is refused before any path is built from it.
  ASSERT_TRUE(faults.send(MakeEvent(1, "a/../../escape")));
  RunRecorder(tracker_, ticks, faults, *state);

  // The link target keeps its text, and no final file appears for the refused link.
  EXPECT_EQ(testing::ReadFile(target), "keep");
  EXPECT_FALSE(fs::exists(In("pd-redis-metrics-planted.fault")));
  // ENXIO, reported as "no such device or address", is what a non-blocking open of a FIFO for
  // writing gives when no reader has it open.
  EXPECT_EQ(log_.Messages("WARN"),
            (std::vector<std::string>{
                "open " + In("pd-redis-metrics-planted.fault.tmp") +
                    ": too many levels of symbolic links",
                "open " + In("pd-redis-metrics-fifo.fault.tmp") + ": no such device or address",
                "fault file name: UUID \"a/../../escape\" is not a plain name"}));
}

TEST_F(TrackerTest, StartedLoopsExchangeFilesAndEndTogether) {
  // A shorter deletion delay lets the running watcher remove u1 within the test's wait.
  tracker_.DeleteAfter = 50ms;
  auto ticker = polytick::New(10ms, -1ns);
  // Two subscriptions of one 10 ms ticker, one for each loop.
  auto recorder = ticker->Subscribe("faultTracker1");
  auto watcher = ticker->Subscribe("faultTracker2");
  Chan<Event> inbound(5);
  Chan<Event> outbound(5);
  tracker_.Start(recorder, watcher, inbound, outbound, *registry_);
  // Start keeps the watcher's subscription in subs.
  EXPECT_EQ(tracker_.subs, watcher);

  const uint32_t now = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t0_.time_since_epoch()).count());
  // Modified just now, so it is recent and forwarded on the watcher's next tick.
  Drop("pd-mysql-metrics-u1.fault", MakeEvent(now, "u1"), std::chrono::system_clock::now());
  std::optional<Event> got = outbound.recv_for(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "u1");
  // This goes to the recorder, which should write pd-redis-metrics-mine.fault into the shared
  // directory.
  ASSERT_TRUE(inbound.send(MakeEvent(now, "mine")));

  // Wait (bounded) for the other agent's file to go and this agent's own to come.
  const std::string mine = In("pd-redis-metrics-mine.fault");
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Polls every 5 ms, up to the 10 s deadline, until u1 has been deleted and this agent's file
  // exists.
  while ((fs::exists(In("pd-mysql-metrics-u1.fault")) || !fs::exists(mine)) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(fs::exists(In("pd-mysql-metrics-u1.fault")));
  EXPECT_TRUE(fs::exists(mine));

  // The recorder ends with its queue; it closes the watcher's tick queue, so both leave.
  inbound.close();
  // Both subscriptions must disappear once the recorder's queue is closed, each bounded by the
  // extended deadline.
  while ((ticker->IsSubscribed("faultTracker1") || ticker->IsSubscribed("faultTracker2")) &&
         std::chrono::steady_clock::now() < give_up + 10s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(ticker->IsSubscribed("faultTracker1"));
  EXPECT_FALSE(ticker->IsSubscribed("faultTracker2"));
  // Only after the ticker stops do both loops report ExitedOK.
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().wait_for(10s));
  while ((Status("tracker.recordFaults") != "ExitedOK" ||
          Status("tracker.detectFaults") != "ExitedOK") &&
         std::chrono::steady_clock::now() < give_up + 20s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Status("tracker.recordFaults"), "ExitedOK");
  EXPECT_EQ(Status("tracker.detectFaults"), "ExitedOK");
}

}  // namespace
}  // namespace pd::tracker
