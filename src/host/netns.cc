#include "host/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>

#include "base/panic.h"
#include "base/process.h"
#include "base/text.h"
#include "host/os.h"
#include "host/sockets.h"
#include "host/version.h"
#include "log/log.h"

namespace pd::ps {

namespace {

constexpr size_t kMaxEnvironBytes = 4 << 20;
constexpr size_t kMaxCgroupBytes = 1 << 20;
constexpr std::string_view kDockerMarker = ":devices:/docker/";
constexpr std::string_view kLxcMarker = ":devices:/lxc/";

bool AllHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A positive decimal number of at most 9 digits.
bool IsPositiveNumber(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return s.find_first_not_of('0') != std::string_view::npos;
}

std::set<std::string> LocalHostNames() {
  std::set<std::string> names = {"",
                                 "localhost",
                                 "localhost.localdomain",
                                 "127.0.0.1",
                                 "localhost6",
                                 "localhost6.localdomain6",
                                 "ip6-localhost",
                                 "ip6-loopback",
                                 "ip6-localnet",
                                 "ip6-mcastprefix",
                                 "ip6-allnodes",
                                 "ip6-allrouters"};
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) names.insert(text::Lower(text::TrimSpace(host)));
  return names;
}

// The text between `marker` (its first occurrence after the very start of `cgroup`) and the end of
// its line, when the line starts with a positive hierarchy id and has a line feed.
std::optional<std::string_view> CgroupLineRest(std::string_view cgroup, std::string_view marker) {
  size_t at = cgroup.find(marker, 1);
  if (at == std::string_view::npos) return std::nullopt;
  size_t line_start = cgroup.rfind('\n', at);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  if (!IsPositiveNumber(cgroup.substr(line_start, at - line_start))) return std::nullopt;
  size_t rest_start = at + marker.size();
  size_t nl = cgroup.find('\n', rest_start);
  if (nl == std::string_view::npos) return std::nullopt;
  return cgroup.substr(rest_start, nl - rest_start);
}

// "socket:[12345]" gives 12345.
std::optional<std::string> SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (link.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  size_t digits = 0;
  while (digits < link.size() && link[digits] >= '0' && link[digits] <= '9') ++digits;
  if (digits == 0 || digits >= link.size() || link[digits] != ']') return std::nullopt;
  return std::string(link.substr(0, digits));
}

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The calling thread's own network namespace, kept open so the thread can return to it.
Result<UniqueFd> OpenOwnNamespace() {
  return os::Open(fmt::format("/proc/self/task/{}/ns/net", ThreadId()), O_RDONLY);
}

// Moves the calling thread into the network namespace `target`; the guard brings it back.
Result<NetNamespaceGuard> EnterNamespace(int target) {
  auto own = OpenOwnNamespace();
  if (!own) return own.error();
  if (setns(target, CLONE_NEWNET) != 0) return Error::FromErrno("setns", errno);
  return NetNamespaceGuard(std::move(*own), std::this_thread::get_id());
}

}  // namespace

NetNamespaceGuard::~NetNamespaceGuard() {
  try {
    (*this)();
  } catch (const std::exception& e) {
    // A thread stuck in a container's namespace would open unrelated connections from there.
    log::Warnf("{}", e.what());
    std::terminate();
  }
}

NetNamespaceGuard& NetNamespaceGuard::operator=(NetNamespaceGuard&& other) noexcept {
  if (this != &other) {
    (*this)();
    original_ = std::move(other.original_);
    thread_ = other.thread_;
  }
  return *this;
}

void NetNamespaceGuard::operator()() {
  if (!original_.valid()) return;
  if (std::this_thread::get_id() != thread_) {
    throw Panic("SetDefaultNetNamespace: namespace released on another thread");
  }
  if (setns(original_.get(), CLONE_NEWNET) != 0) {
    throw Panic("SetDefaultNetNamespace: cannot return to the thread's namespace: " +
                ErrnoText(errno));
  }
  original_.reset();
}

NetNamespaces::NetNamespaces(Options opts)
    : opts_(std::move(opts)), local_host_names_(LocalHostNames()) {
  EnableNamespaces();
}

NetNamespaces::~NetNamespaces() {
  stop_watchdog_.close();
  if (watchdog_.joinable()) watchdog_.join();
}

void NetNamespaces::EnableNamespaces() {
  if (enabled()) return;
  auto release = os::GetOsRelease(opts_.proc_root);
  if (!release) return;
  auto version = version::NewGeneric(*release);
  auto minimum = version::NewGeneric("3.0.0");
  if (!version || version->Compare(*minimum) < 0) return;
  default_inode_ = NamespaceInode(opts_.reference_pid).value_or(0);
}

NetNamespaces::NamespaceId NetNamespaces::IdOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<NetNamespaces::NamespaceId> NetNamespaces::NamespaceOf(int pid) const {
  struct stat st;
  const std::string path = fmt::format("{}/{}/ns/net", opts_.proc_root, pid);
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::nullopt;
  if (st.st_ino == 0) return std::nullopt;
  return IdOf(st);
}

std::optional<uint64_t> NetNamespaces::NamespaceInode(int pid) const {
  auto id = NamespaceOf(pid);
  if (!id) return std::nullopt;
  return id->ino;
}

std::optional<std::string> NetNamespaces::DockerNameFromEnviron(int pid) const {
  auto environ = os::ReadFile(fmt::format("{}/{}/environ", opts_.proc_root, pid), kMaxEnvironBytes);
  if (!environ) return std::nullopt;
  constexpr std::string_view kKey = "HOSTNAME=";
  std::string_view rest = *environ;
  while (!rest.empty()) {
    size_t end = std::min(rest.find('\0'), rest.size());
    std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (entry.substr(0, kKey.size()) != kKey) continue;
    std::string_view value = text::TrimSpace(entry.substr(kKey.size()));
    if (value.size() != 12 || !AllHex(value)) return std::nullopt;
    return "HN=" + text::Lower(value);
  }
  return std::nullopt;
}

std::optional<std::string> NetNamespaces::DockerNameFromCgroup(const std::string& cgroup) const {
  auto id = CgroupLineRest(cgroup, kDockerMarker);
  if (!id || id->size() != 64 || !AllHex(*id)) return std::nullopt;
  return "HN=" + text::Lower(id->substr(0, 12));
}

std::optional<std::string> NetNamespaces::LxcNameFromCgroup(const std::string& cgroup) const {
  auto rest = CgroupLineRest(cgroup, kLxcMarker);
  if (!rest) return std::nullopt;
  size_t slash = rest->find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  if (rest->substr(slash).substr(0, 14) != "/system.slice/") return std::nullopt;
  std::string_view name = text::TrimSpace(rest->substr(0, slash));
  if (name.find_first_of("@=:,") != std::string_view::npos) return std::nullopt;
  // A name equal to one of this host's own names, in lower case, is taken as the host rather than
  // a container.
  if (local_host_names_.count(text::Lower(name)) > 0) return std::nullopt;
  return "LX=" + std::string(name);
}

// The environment is checked first, then the Docker and then the LXC cgroup line. The first name
// found wins.
std::optional<std::string> NetNamespaces::ContainerName(int pid) const {
  if (!enabled()) return std::nullopt;
  if (auto name = DockerNameFromEnviron(pid)) return name;
  auto cgroup = os::ReadFile(fmt::format("{}/{}/cgroup", opts_.proc_root, pid), kMaxCgroupBytes);
  if (!cgroup) return std::nullopt;
  if (auto name = DockerNameFromCgroup(*cgroup)) return name;
  return LxcNameFromCgroup(*cgroup);
}

// Walks the process's descriptors in sorted order so the result order is repeatable. Each
// descriptor that links to a socket is kept only when exactly one LISTEN row has that inode. If
// the descriptor directory cannot be opened, this logs a warning and returns nothing.
std::vector<ListeningSocket> NetNamespaces::ListeningSockets(int pid) const {
  auto listening = SelectSockets(GetProcessSocketData(pid, opts_.proc_root),
                                 {{kStateField, std::string(kStateListen)}});
  const std::string dir = fmt::format("{}/{}/fd/", opts_.proc_root, pid);
  std::vector<std::string> entries;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") entries.push_back(std::move(name));
    }
    closedir(d);
  } else {
    int err = errno;
    log::Warn("Error opening ", dir, ":", Error::FromErrno("open " + dir, err));
  }
  std::sort(entries.begin(), entries.end());
  std::vector<ListeningSocket> kept;
  for (const auto& entry : entries) {
    auto target = os::Readlink(dir + entry);
    if (!target) continue;
    auto inode = SocketInode(*target);
    if (!inode) continue;
    auto rows = SelectSockets(listening, {{kInodeField, *inode}});
    if (rows.empty()) continue;
    log::Debugf("GLS pid {} has {} sockets matching inode {}", pid, rows.size(), *inode);
    if (rows.size() != 1) continue;
    auto local = parseAddrFromProc(rows[0][kLocalAddressField]);
    if (!local) {
      log::Debugf("GLS error parsing TCP address: {}", rows[0][kLocalAddressField]);
      continue;
    }
    log::Debugf("GLS pid {} socket binding for inode {}: '{}'", pid, *inode, local->String());
    kept.push_back({*local});
  }
  return kept;
}

std::optional<Bindings> NetNamespaces::ProcessBindings(int pid) const {
  if (!enabled()) return std::nullopt;
  auto inode = NamespaceInode(pid);
  // Processes in the reference namespace, or whose namespace cannot be read, have no bindings of
  // their own.
  if (!inode || *inode == default_inode_) return std::nullopt;
  auto name = ContainerName(pid);
  if (!name) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& socket : ListeningSockets(pid)) texts.push_back(socket.local.String());
  // A process with no listening sockets yields none here and is skipped.
  auto canonical = CanonicalBindAddresses({texts.begin(), texts.end()});
  if (!canonical) return std::nullopt;
  return Bindings(std::move(*canonical), std::move(*name));
}

std::vector<int> NetNamespaces::ProcessIds() const {
  std::vector<int> pids;
  DIR* d = opendir(opts_.proc_root.c_str());
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // Only all-digit names of up to 9 digits are read, so stoi cannot overflow. PID 1 is left out.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != name.npos) {
      continue;
    }
    int pid = std::stoi(std::string(name));
    if (pid > 1) pids.push_back(pid);
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool NetNamespaces::SetupNetNamespace(const std::optional<Bindings>& bindings) {
  // With no bindings, or bindings without a namespace, this only checks that no namespace has been
  // joined.
  if (!bindings || bindings->ns().empty()) return ChooseNamespace(0, true);
  std::vector<int> matches;
  for (int pid : ProcessIds()) {
    auto own = ProcessBindings(pid);
    if (own && Contains(own, bindings)) matches.push_back(pid);
  }
  // Exactly one matching process is required. Ambiguity or no match is logged and refused.
  if (matches.size() == 1) return ChooseNamespace(matches[0], true);
  if (matches.size() > 1) {
    log::Warnf("Bindings {} match {}>1 PIDs: [{}]", bindings->String(), matches.size(),
               fmt::join(matches, " "));
  } else {
    log::Warn("SetupNetNamespace cannot match bindings", bindings->String());
  }
  return false;
}

// For PID 0 the result is true only when nothing has been joined. Joining a second PID panics.
// Calling again with the joined PID re-enters through the stored descriptor and does not restart
// the watchdog.
bool NetNamespaces::ChooseNamespace(int pid, bool messages) {
  const int joined = joined_pid_;
  if (pid == 0) {
    if (joined != 0) log::Warn("Cannot change non-default namespace", joined, "to", 0);
    return joined == 0;
  }
  if (joined != 0 && joined != pid) {
    throw Panic("setupNetNamespace: tried to join a 2nd namespace");
  }
  UniqueFd opened;
  if (joined == 0) {
    auto target = os::Open(fmt::format("{}/{}/ns/net", opts_.proc_root, pid), O_RDONLY);
    if (!target) {
      log::Warn("Cannot find net namespace of PID", pid);
      return false;
    }
    opened = std::move(*target);
  }
  // Entering once proves that dials will be able to enter; this thread returns to its own
  // namespace at once (the guard), and each dial enters again through SetDefaultNetNamespace.
  if (!EnterNamespace(joined == 0 ? opened.get() : joined_ns_.get())) {
    log::Warn("Cannot join net namespace of PID", pid);
    return false;
  }
  if (messages) log::Print("Joined net namespace of PID", pid);
  if (joined == 0) {
    // The watchdog compares the process's namespace with the one entered here, so a process
    // that moved to another namespace, or a new process under a reused id, counts as gone.
    struct stat st;
    // Reads the identity from the descriptor that was entered. If fstat fails, it falls back to a
    // fresh stat of the process's entry.
    const NamespaceId entered =
        fstat(opened.get(), &st) == 0 ? IdOf(st) : NamespaceOf(pid).value_or(NamespaceId{});
    joined_ns_ = std::move(opened);
    joined_pid_ = pid;
    StartWatchdog(pid, entered);
  }
  return true;
}

Result<NetNamespaceGuard> NetNamespaces::SetDefaultNetNamespace() {
  const int joined = joined_pid_;
  // Without a joined namespace the empty guard restores nothing, and the dial stays in the
  // thread's own namespace.
  if (joined == 0) return NetNamespaceGuard();
  // A task is a thread here, so the thread that dials is the one that enters.
  auto guard = EnterNamespace(joined_ns_.get());
  if (!guard) {
    const Error& why = guard.error();
    // The errno text is used when the error carries a code, and the message otherwise. Either way
    // the error is reported as a network error.
    return Error(fmt::format("cannot enter the network namespace of PID {}: {}", joined,
                             why.code() != 0 ? ErrnoText(why.code()) : why.message()),
                 ErrorKind::kNetwork, why.code());
  }
  return guard;
}

// ChooseNamespace starts the watchdog only on the first join. Assigning to a std::thread that is
// still joinable would end the process.
void NetNamespaces::StartWatchdog(int pid, NamespaceId entered) {
  watchdog_ = std::thread([this, pid, entered] { Watchdog(pid, entered); });
}

void NetNamespaces::Watchdog(int pid, NamespaceId entered) {
  log::Debug("pidWatchdog(", pid, ")");
  // wait_for returns true once stop_watchdog_ is closed, which ends the loop. Otherwise the
  // namespace is checked once per watchdog_period.
  while (!stop_watchdog_.wait_for(opts_.watchdog_period)) {
    if (NamespaceOf(pid) == entered) continue;
    log::Warn("PID", pid, "disappeared, exiting in 10 seconds");
    // Closing the stop signal during the delay cancels the exit.
    if (stop_watchdog_.wait_for(opts_.exit_delay)) return;
    Exit(0);
  }
}

NetNamespaces& Namespaces() {
  // Never destroyed: the watchdog may run until the process exits.
  static NetNamespaces* instance = new NetNamespaces(NetNamespaces::Options{});
  return *instance;
}

// These free functions forward to the single process-wide instance.
void EnableNamespaces() { Namespaces().EnableNamespaces(); }

bool SetupNetNamespace(const std::optional<Bindings>& bindings) {
  return Namespaces().SetupNetNamespace(bindings);
}

Result<NetNamespaceGuard> SetDefaultNetNamespace() { return Namespaces().SetDefaultNetNamespace(); }

}  // namespace pd::ps
