#include "afd/tracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "host/os.h"
#include "log/log.h"
#include "sched/robustly.h"

namespace pd::tracker {

namespace {

using apiclient::Event;
using polytick::Time;

constexpr std::string_view kFaultSuffix = ".fault";

// File names come from whoever writes into the shared directory; a path with control characters
// is shown quoted so that it cannot forge log lines, and such a file is never read.
std::string ShownName(const std::string& name) {
  bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  return plain ? name : text::Quote(name);
}

// The names in `dir`, sorted. Errors as "open <dir>: <system error>".
Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Error::FromErrno("open " + dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(d);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int err = errno;
  closedir(d);
  if (err != 0) return Error::FromErrno("readdir " + dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

// The entry's own modification time (a symbolic link's, not its target's); none when it vanished.
std::optional<Time> ModTime(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Result<void> WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write " + path, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

namespace {

// One tracker loop as a robust task: its check-in, the loop on its own tick queue, then the other
// loop's tick queue closed and its own subscription ended. The task holds both subscriptions
// itself: after its Unsubscribe it touches nothing of the Tracker, so the owner may let the Tracker
// go once both are unsubscribed.
void GoLoop(checkin::Registry& registry, const char* name,
            std::shared_ptr<polytick::Subscriber> own, std::shared_ptr<polytick::Subscriber> other,
            std::function<void(Chan<Time>& ticks, checkin::State& state)> loop) {
  robustly::GoRobust(name, [&registry, name, own, other, loop = std::move(loop)] {
    std::shared_ptr<checkin::State> state =
        registry.StartWithTimeout(name, std::chrono::nanoseconds(0));
    checkin::ExitGuard exit(state);
    loop(own->C(), *state);
    other->Nuke();
    own->Unsubscribe();
  });
}

}  // namespace

void Tracker::Start(std::shared_ptr<polytick::Subscriber> recorder,
                    std::shared_ptr<polytick::Subscriber> watcher, Chan<Event>& inbound,
                    Chan<Event>& outbound, checkin::Registry& registry) {
  subs = watcher;
  GoLoop(registry, "tracker.recordFaults", recorder, watcher,
         [this, &inbound](Chan<Time>& ticks, checkin::State& state) {
           recordFaults(ticks, inbound, state);
         });
  GoLoop(registry, "tracker.detectFaults", watcher, recorder,
         [this, &outbound](Chan<Time>& ticks, checkin::State& state) {
           detectFaults(ticks, outbound, state);
         });
}

void Tracker::recordFaults(Chan<Time>& ticks, Chan<Event>& faults, checkin::State& state) {
  Time now{};
  for (;;) {
    std::optional<Time> tick;
    std::optional<Event> event;
    const int which = Select().Recv(ticks, &tick).Recv(faults, &event).Wait();
    if (which == 0) {
      if (!tick) return;
      state.Ok();
      now = *tick;
      continue;
    }
    if (!event) return;
    const Time start{std::chrono::seconds(event->Start)};
    if (start + Interlude < now) {
      log::Debugf("fault is too old, ignoring: {}", apiclient::FormatEvent(*event));
      continue;
    }
    log::Debugf("fault is recent ({} now:{}): {}", text::FormatWallTime(start),
                text::FormatWallTime(now), apiclient::FormatEvent(*event));
    Result<void> written = WriteFaultFile(*event);
    if (!written) log::Warn(written.error());
  }
}

Result<std::string> Tracker::FaultFilePath(const std::string& uuid) const {
  // The UUID becomes part of a path in a shared directory: it must stay one name.
  if (uuid.find('/') != std::string::npos || uuid.find('\0') != std::string::npos) {
    return Error("fault file name: UUID " + text::Quote(uuid) + " is not a plain name");
  }
  std::string name = FaultFileName;
  if (const size_t at = name.find("%s"); at != std::string::npos) name.replace(at, 2, uuid);
  return (std::filesystem::path(NotifyDir) / name).string();
}

Result<void> Tracker::WriteFaultFile(const Event& event) const {
  Result<std::string> path = FaultFilePath(event.UUID);
  if (!path) return path.error();
  const std::string tmp = *path + ".tmp";
  // A link planted under the temporary name must not redirect a root write (O_NOFOLLOW), nor a
  // FIFO hold the recorder (O_NONBLOCK: no effect on a regular file).
  Result<UniqueFd> fd =
      os::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0640);
  if (!fd) return fd.error();
  // The mode is the files' contract with the other agents, whatever the umask or an earlier file.
  if (fchmod(fd->get(), 0640) != 0) return Error::FromErrno("chmod " + tmp, errno);
  Result<void> written = WriteAll(fd->get(), apiclient::ToJSON(event) + "\n", tmp);
  if (!written) return written;
  if (::close(fd->release()) != 0) return Error::FromErrno("close " + tmp, errno);
  if (rename(tmp.c_str(), path->c_str()) != 0) {
    return Error::FromErrno("rename " + tmp + " " + *path, errno);
  }
  return {};
}

void Tracker::detectFaults(Chan<Time>& ticks, Chan<Event>& out, checkin::State& state) {
  while (std::optional<Time> tick = ticks.recv()) DetectOnce(*tick, out, state);
}

void Tracker::DetectOnce(Time now, Chan<Event>& out, checkin::State& state) {
  Result<std::vector<std::string>> names = ListDir(NotifyDir);
  if (!names) {
    state.Error("");
    log::Warn(names.error());
    return;
  }
  state.Ok();
  std::set<std::string> listed;
  for (const std::string& name : *names) {
    if (!name.ends_with(kFaultSuffix) || name.find(AgentName) != std::string::npos) continue;
    listed.insert(name);
    const std::string path = (std::filesystem::path(NotifyDir) / name).string();
    const std::string shown = ShownName(path);
    auto seen = FaultsSeen.find(name);
    if (seen == FaultsSeen.end()) {
      std::optional<Time> modified = ModTime(path);
      if (!modified) continue;  // gone since the listing
      FaultsSeen[name] = now;
      if (*modified < now - Interlude) continue;
      Result<std::string> content =
          shown == path
              ? os::ReadRegularFile(path, MaxFileSize)
              : Result<std::string>(
                    Error("read " + shown + ": control characters in the name", ErrorKind::kIO));
      if (!content) {
        log::Warn(content.error());
        continue;
      }
      Result<Event> event = apiclient::EventFromJSON(*content);
      if (!event) {
        log::Warnf("Couldn't unmarshall JSON for fault file {}: {}", name, event.error());
        continue;
      }
      if (out.try_send(std::move(*event))) {
        log::Println("acknowledged fault", name);
      } else {
        log::Debug("couldn't send fault notification to channel");
        FaultsSeen.erase(name);
      }
    } else if (now - seen->second > DeleteAfter) {
      // unlink removes the entry itself, also when it is a link to something else.
      if (unlink(path.c_str()) != 0) {
        log::Debug(Error::FromErrno("remove " + shown, errno));
      }
      FaultsSeen.erase(seen);
    }
  }
  // Names another agent deleted first would otherwise be remembered for ever.
  std::erase_if(FaultsSeen, [&](const auto& entry) { return !listed.contains(entry.first); });
}

}  // namespace pd::tracker
