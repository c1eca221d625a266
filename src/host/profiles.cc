/*
 * Records profiles of the agent's own process in the pprof protocol buffer format,
 * gzip-compressed, and sends one each interval. Each Collect function fills a Builder, which keeps
 * the string table and the location and function tables that samples share, then encodes them. CPU
 * profiles come from a SIGPROF timer whose handler writes stacks into a fixed table. Thread
 * profiles signal each thread in turn and have it write its own stack. Thread-creation profiles
 * report the stacks saved by RecordThreadCreation. Heap, block and mutex profiles hold named
 * samples built from allocator statistics and /proc.
 */
#include "host/profiles.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/text.h"
#include "host/os.h"
#include "log/log.h"
#include "net/apirequest.h"

namespace pd::prof {

namespace {

using std::chrono::nanoseconds;

// Every captured stack is cut at 32 frames, and the handler frames count toward that limit.
constexpr int kMaxFrames = 32;
// Frames of the signal handler and the kernel's return trampoline above the interrupted code.
constexpr int kHandlerFrames = 2;
// The CPU sampling period: 100 samples per CPU second.
constexpr nanoseconds kCPUPeriod = std::chrono::milliseconds(10);
// How long a thread may take to answer the stack signal; one that does not is listed by name.
constexpr std::chrono::milliseconds kThreadAnswer{200};
// Distinct thread creation stacks kept; further ones are only counted.
constexpr size_t kMaxCreationStacks = 1024;

using Stack = std::vector<uintptr_t>;

// ---- protocol buffer writing ----

void PutVarint(std::string& out, uint64_t v) {
  // Seven bits per byte, lowest group first, with the high bit set on every byte except the last;
  // 300 is encoded as 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void PutTag(std::string& out, int field, int wire) {
  // The key is the field number shifted left by three, ORed with the wire type (0 for a varint, 2
  // for length-delimited); field 2 with wire type 2 gives 0x12.
  PutVarint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire));
}
void PutInt(std::string& out, int field, int64_t v) {
  // A zero is the protocol default, so it is left out; a negative value is cast to unsigned and
  // takes ten bytes.
  if (v == 0) return;
  PutTag(out, field, 0);
  PutVarint(out, static_cast<uint64_t>(v));
}
void PutBytes(std::string& out, int field, std::string_view bytes) {
  PutTag(out, field, 2);
  PutVarint(out, bytes.size());
  out += bytes;
}
void PutPacked(std::string& out, int field, const std::vector<uint64_t>& values) {
  // The varints are concatenated inside one length-delimited field; an empty list writes nothing.
  if (values.empty()) return;
  std::string packed;
  for (uint64_t v : values) PutVarint(packed, v);
  PutBytes(out, field, packed);
}

struct Mapping {
  uint64_t start, limit, offset;
  std::string file;
};

// The executable mappings of this process, from /proc/self/maps.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/maps");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, file;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, file);
    // Keeps only executable mappings backed by a file path; perms such as "r-xp" have 'x' at index
    // 2, and anonymous or bracketed entries do not start with '/'.
    if (perms.size() < 3 || perms[2] != 'x' || file.empty() || file[0] != '/') continue;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    // For "7f00-7f80 r-xp 00001000 ...", this gives start 0x7f00, limit 0x7f80 and offset 0x1000.
    out.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                   std::stoull(range.substr(dash + 1), nullptr, 16),
                   std::stoull(offset, nullptr, 16), file});
  }
  return out;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  // A name that is not a mangled C++ name makes __cxa_demangle fail, and the name is then returned
  // unchanged.
  return status == 0 && demangled ? demangled.get() : name;
}

// The function symbols of the agent's own executable (its .symtab, when the binary was not
// stripped), so that profiles name the agent's functions without the binary at hand. Read once,
// on the first profile that needs them.
class ExecutableSymbols {
 public:
  static const ExecutableSymbols& Get() {
    static const ExecutableSymbols symbols;
    return symbols;
  }
  // The demangled name of the function holding `address`; empty when none does.
  std::string Find(uintptr_t address) const {
    // bias_ is the executable's load address, while symbol values are addresses at link time, so
    // the address is moved into that space before the search.
    if (address < bias_) return "";
    const uint64_t a = address - bias_;
    // upper_bound finds the first function that starts after a, and the one before it is the
    // candidate. With functions at 0x1000 (size 0x40) and 0x1100, a = 0x1020 is found in the first
    // one, while a = 0x1050 lies past its end and gives "".
    auto it = std::upper_bound(funcs_.begin(), funcs_.end(), a,
                               [](uint64_t v, const Func& f) { return v < f.start; });
    if (it == funcs_.begin()) return "";
    --it;
    if (a >= it->start + it->size) return "";
    return Demangle(names_.c_str() + it->name);
  }

 private:
  struct Func {
    uint64_t start, size;
    size_t name;  // offset in names_
  };

  ExecutableSymbols() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* bias) {
          *static_cast<uintptr_t*>(bias) = info->dlpi_addr;
          // A non-zero return stops dl_iterate_phdr after this first entry.
          return 1;  // the first entry is the executable
        },
        &bias_);
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // The whole file is mapped read-only; the descriptor can be closed at once because the mapping
    // stays valid until munmap.
    void* map = fstat(fd, &st) == 0 && st.st_size > 0
                    ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return;
    Read(std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size)));
    munmap(map, static_cast<size_t>(st.st_size));
  }

  void Read(std::string_view file) {
    // Only 64-bit ELF files are read; any other file leaves the table empty, and Find then answers
    // "" for every address.
    if (file.size() < sizeof(Elf64_Ehdr) || file.compare(0, SELFMAG, ELFMAG) != 0 ||
        file[EI_CLASS] != ELFCLASS64)
      return;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
    // The section header table must lie wholly inside the file before it is indexed.
    if (eh->e_shentsize != sizeof(Elf64_Shdr) ||
        eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) > file.size())
      return;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      const Elf64_Shdr& symtab = sections[i];
      // A symbol table's sh_link names its string table; an index that is out of range skips this
      // table.
      if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strtab = sections[symtab.sh_link];
      if (symtab.sh_offset + symtab.sh_size > file.size() ||
          strtab.sh_offset + strtab.sh_size > file.size())
        return;
      const std::string_view strings = file.substr(strtab.sh_offset, strtab.sh_size);
      const auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + symtab.sh_offset);
      for (size_t k = 0; k < symtab.sh_size / sizeof(Elf64_Sym); ++k) {
        const Elf64_Sym& sym = syms[k];
        // Keeps defined functions that have an address and a size and whose name offset lies
        // inside the string table.
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_size == 0 ||
            sym.st_name >= strings.size())
          continue;
        const std::string_view name = strings.substr(sym.st_name);
        // Names are stored back to back in names_, each ending in NUL, so Find can pass
        // names_.c_str() plus the stored offset.
        funcs_.push_back({sym.st_value, sym.st_size, names_.size()});
        names_.append(name.substr(0, name.find('\0')));
        names_ += '\0';
      }
    }
    // Sorted by start address, which is what the binary search in Find needs.
    std::sort(funcs_.begin(), funcs_.end(),
              [](const Func& x, const Func& y) { return x.start < y.start; });
  }

  uintptr_t bias_ = 0;
  std::vector<Func> funcs_;
  std::string names_;
};

// The function name of an address: from the executable's symbol table, else from the dynamic
// symbol tables of the shared libraries; empty when neither knows it (pprof then symbolizes it
// from the mapped file, where it has that file).
std::string SymbolName(uintptr_t address) {
  // dladdr knows only dynamic symbols, so the executable's full symbol table is tried first.
  if (std::string name = ExecutableSymbols::Get().Find(address); !name.empty()) return name;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) return "";
  return Demangle(info.dli_sname);
}

// One profile in the making: string table, mappings, locations and functions shared by samples.
class Builder {
 public:
  Builder(std::vector<std::pair<std::string, std::string>> sample_types, std::string comment)
      : mappings_(ReadMappings()) {
    // pprof requires string index 0 to be the empty string, so it is added before any other
    // string.
    Str("");
    for (const auto& [type, unit] : sample_types) {
      std::string vt;
      PutInt(vt, 1, Str(type));
      PutInt(vt, 2, Str(unit));
      // Each sample's values follow the order of these sample types.
      PutBytes(head_, 1, vt);
    }
    Comment(std::move(comment));
  }

  void Comment(const std::string& text) { comments_.push_back(Str(text)); }
  void Period(const std::string& type, const std::string& unit, int64_t period) {
    period_type_ = {type, unit};
    period_ = period;
  }
  void Duration(nanoseconds d) { duration_ = d; }

  struct Label {
    std::string key;
    std::string str;
    int64_t num = 0;
  };

  // A sample of a call stack (innermost frame first; each later frame a return address).
  void Sample(const Stack& stack, const std::vector<int64_t>& values,
              const std::vector<Label>& labels = {}) {
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < stack.size(); ++i)
      ids.push_back(CodeLocation(i == 0 ? stack[i] : stack[i] - 1));
    AddSample(ids, values, labels);
  }
  // A sample that stands for a named quantity rather than a call stack: one location whose
  // function is that name, so every pprof report lists it.
  void NamedSample(const std::string& name, const std::vector<int64_t>& values,
                   const std::vector<Label>& labels = {}) {
    // Each name gets one location on first use and keeps it afterwards. That location has no
    // address, only a line that names the function.
    auto [it, added] = named_.try_emplace(name, 0);
    if (added) {
      it->second = NextLocationID();
      std::string loc;
      PutInt(loc, 1, static_cast<int64_t>(it->second));
      std::string line;
      PutInt(line, 1, static_cast<int64_t>(Function(name)));
      PutBytes(loc, 4, line);
      PutBytes(locations_, 4, loc);
    }
    AddSample({it->second}, values, labels);
  }

  // The gzip-compressed profile.
  Result<std::string> Encode() {
    // Every Str call, including those for mapping files and the period type below, must come
    // before the string table is written at the end.
    std::string out = head_ + samples_;
    for (size_t i = 0; i < mappings_.size(); ++i) {
      std::string m;
      // Mapping ids start at 1, and CodeLocation uses the same i + 1.
      PutInt(m, 1, static_cast<int64_t>(i + 1));
      PutInt(m, 2, static_cast<int64_t>(mappings_[i].start));
      PutInt(m, 3, static_cast<int64_t>(mappings_[i].limit));
      PutInt(m, 4, static_cast<int64_t>(mappings_[i].offset));
      PutInt(m, 5, Str(mappings_[i].file));
      PutBytes(out, 3, m);
    }
    out += locations_;
    out += functions_;
    // Index 0 marks an absent period type, and then no period_type message is written.
    const int64_t period_type_str = period_type_.first.empty() ? 0 : Str(period_type_.first);
    const int64_t period_unit_str = period_type_.second.empty() ? 0 : Str(period_type_.second);
    for (const std::string& s : strings_) PutBytes(out, 6, s);
    PutInt(
        out, 9,
        std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    PutInt(out, 10, duration_.count());
    if (period_type_str != 0) {
      std::string vt;
      PutInt(vt, 1, period_type_str);
      PutInt(vt, 2, period_unit_str);
      PutBytes(out, 11, vt);
    }
    PutInt(out, 12, period_);
    std::vector<uint64_t> comments(comments_.begin(), comments_.end());
    PutPacked(out, 13, comments);
    return apirequest::Gzip(out, -1);
  }

 private:
  int64_t Str(const std::string& s) {
    // A new string takes the next index and a repeated one keeps its first index: "" gets 0 and
    // "samples" gets 1.
    auto [it, added] = string_ids_.try_emplace(s, static_cast<int64_t>(strings_.size()));
    if (added) strings_.push_back(s);
    return it->second;
  }
  uint64_t NextLocationID() { return ++location_count_; }

  uint64_t Function(const std::string& name) {
    // Function ids start at 1, and the name and system name are the same string.
    auto [it, added] = functions_ids_.try_emplace(name, functions_ids_.size() + 1);
    if (added) {
      std::string f;
      PutInt(f, 1, static_cast<int64_t>(it->second));
      PutInt(f, 2, Str(name));
      PutInt(f, 3, Str(name));
      PutBytes(functions_, 5, f);
    }
    return it->second;
  }

  uint64_t CodeLocation(uintptr_t address) {
    // Each distinct address gets one location, and later stacks that contain it reuse that
    // location.
    auto [it, added] = addresses_.try_emplace(address, 0);
    if (!added) return it->second;
    it->second = NextLocationID();
    std::string loc;
    PutInt(loc, 1, static_cast<int64_t>(it->second));
    // An address outside every executable file mapping gets no mapping id.
    for (size_t i = 0; i < mappings_.size(); ++i) {
      if (address >= mappings_[i].start && address < mappings_[i].limit) {
        PutInt(loc, 2, static_cast<int64_t>(i + 1));
        break;
      }
    }
    PutInt(loc, 3, static_cast<int64_t>(address));
    // When the name is unknown no line is written, so pprof has to resolve the address from the
    // mapping.
    if (std::string name = SymbolName(address); !name.empty()) {
      std::string line;
      PutInt(line, 1, static_cast<int64_t>(Function(name)));
      PutBytes(loc, 4, line);
    }
    PutBytes(locations_, 4, loc);
    return it->second;
  }

  void AddSample(const std::vector<uint64_t>& ids, const std::vector<int64_t>& values,
                 const std::vector<Label>& labels) {
    std::string s;
    // Location ids go first, then the values in the order of the sample types.
    PutPacked(s, 1, ids);
    PutPacked(s, 2, std::vector<uint64_t>(values.begin(), values.end()));
    for (const Label& l : labels) {
      std::string label;
      PutInt(label, 1, Str(l.key));
      // An empty string label is left out, since index 0 would mean the empty string; num is left
      // out when it is 0.
      if (!l.str.empty()) PutInt(label, 2, Str(l.str));
      PutInt(label, 3, l.num);
      PutBytes(s, 3, label);
    }
    PutBytes(samples_, 2, s);
  }

  std::vector<Mapping> mappings_;
  std::string head_;       // the sample types
  std::string samples_;    // encoded Sample fields
  std::string locations_;  // encoded Location fields
  std::string functions_;  // encoded Function fields
  std::vector<std::string> strings_;
  std::map<std::string, int64_t> string_ids_;
  std::map<std::string, uint64_t> functions_ids_;
  std::map<uintptr_t, uint64_t> addresses_;
  std::map<std::string, uint64_t> named_;
  uint64_t location_count_ = 0;
  std::vector<int64_t> comments_;
  std::pair<std::string, std::string> period_type_;
  int64_t period_ = 0;
  nanoseconds duration_{0};
};

Error ErrnoError(std::string_view what) { return Error::FromErrno(what, errno); }

// backtrace() loads the unwinder on its first call, which is not safe in a signal handler: call
// it once in ordinary context before any handler may use it.
void PrimeBacktrace() {
  static std::once_flag once;
  // call_once makes two profiles that start together prime the unwinder only once.
  std::call_once(once, [] {
    void* frames[2];
    backtrace(frames, 2);
  });
}

// ---- cpu ----

// The samples the SIGPROF handler writes: a fixed table claimed slot by slot.
struct CPUSamples {
  // The stacks are stored flat: slot i uses stacks[i * kMaxFrames] up to the next slot.
  explicit CPUSamples(size_t capacity) : stacks(capacity * kMaxFrames), depths(capacity) {}
  std::vector<void*> stacks;
  std::vector<int> depths;
  // This counts claims, so it can pass the capacity; readers clamp it with min.
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> lost{0};  // signals that found the table full
};
std::atomic<CPUSamples*> g_cpu{nullptr};
// Handlers running right now: the table is freed only once none can still be writing to it.
std::atomic<int> g_cpu_handlers{0};
std::mutex g_cpu_mu;  // one CPU profile at a time

void OnProfSignal(int) {
  const int saved_errno = errno;
  // The count rises before the table is loaded, and release_table clears the table before it reads
  // the count. With sequentially consistent order, either this handler sees null or the release
  // waits for it.
  g_cpu_handlers.fetch_add(1, std::memory_order_seq_cst);
  CPUSamples* s = g_cpu.load(std::memory_order_seq_cst);
  if (s != nullptr) {
    // Each signal claims its own slot, so handlers on different threads never write the same slot.
    const size_t slot = s->next.fetch_add(1, std::memory_order_relaxed);
    if (slot < s->depths.size()) {
      s->depths[slot] = backtrace(&s->stacks[slot * kMaxFrames], kMaxFrames);
    } else {
      s->lost.fetch_add(1, std::memory_order_relaxed);
    }
  }
  g_cpu_handlers.fetch_sub(1, std::memory_order_seq_cst);
  // Restoring errno keeps the interrupted code from seeing a value set by backtrace.
  errno = saved_errno;
}

Result<std::string> CollectCPU(nanoseconds duration, const Signal& stop) {
  // A second request fails at once instead of waiting for the profile that is running.
  std::unique_lock busy(g_cpu_mu, std::try_to_lock);
  if (!busy) return Error("a CPU profile is already being recorded");
  PrimeBacktrace();
  // Room for every sample of two busy cores over the interval, within sane bounds.
  const auto expected = static_cast<size_t>(2 * (duration / kCPUPeriod) + 64);
  CPUSamples samples(std::min<size_t>(expected, 60'000));

  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = OnProfSignal;
  // SA_RESTART lets system calls that SIGPROF interrupts on other threads resume instead of
  // failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPROF, &action, &previous) != 0) return ErrnoError("sigaction SIGPROF");
  // The table is published only after the handler is installed; signals that come earlier find
  // null and record nothing.
  g_cpu.store(&samples, std::memory_order_seq_cst);
  // Later signals find no table; handlers already writing to it finish first.
  auto release_table = [] {
    g_cpu.store(nullptr, std::memory_order_seq_cst);
    while (g_cpu_handlers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  };
  itimerval timer{};
  // 10 ms becomes 10000 microseconds; it_value uses the same period, so the first signal comes
  // after one period.
  timer.it_interval.tv_usec = static_cast<suseconds_t>(kCPUPeriod.count() / 1000);
  timer.it_value = timer.it_interval;
  if (setitimer(ITIMER_PROF, &timer, nullptr) != 0) {
    Error err = ErrnoError("setitimer ITIMER_PROF");
    release_table();
    // On failure the previous disposition is restored, which does not happen on success.
    sigaction(SIGPROF, &previous, nullptr);
    return err;
  }
  const auto started = std::chrono::steady_clock::now();
  // A stop ends the wait early, and the recorded duration is then the time that actually passed.
  stop.wait_for(duration);
  const itimerval off{};
  // The timer is stopped before the table is released, so no new signals are raised; one that is
  // still pending finds null.
  setitimer(ITIMER_PROF, &off, nullptr);
  // The handler stays installed: a signal still pending must not end the process.
  release_table();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  Builder b({{"samples", "count"}, {"cpu", "nanoseconds"}},
            "cpu: SIGPROF every 10ms of process CPU time (ITIMER_PROF), stack of the interrupted "
            "thread");
  b.Period("cpu", "nanoseconds", kCPUPeriod.count());
  b.Duration(std::chrono::duration_cast<nanoseconds>(elapsed));
  // next may exceed the table after signals were lost; min limits the reading to the slots that
  // were filled.
  const size_t taken = std::min(samples.next.load(), samples.depths.size());
  std::map<Stack, int64_t> counts;
  for (size_t i = 0; i < taken; ++i) {
    const int depth = samples.depths[i];
    // The first two frames belong to the handler, so a depth of 2 or less holds nothing of the
    // interrupted code.
    if (depth <= kHandlerFrames) continue;
    Stack stack;
    for (int f = kHandlerFrames; f < depth; ++f)
      stack.push_back(
          reinterpret_cast<uintptr_t>(samples.stacks[i * kMaxFrames + static_cast<size_t>(f)]));
    ++counts[stack];
  }
  // Identical stacks are merged. Five hits give the values {5, 50000000}: the count, and the count
  // times 10 ms in nanoseconds.
  for (const auto& [stack, n] : counts) b.Sample(stack, {n, n * kCPUPeriod.count()});
  if (uint64_t lost = samples.lost.load(); lost > 0)
    b.Comment(fmt::format("{} samples lost: the sample table was full", lost));
  return b.Encode();
}

// ---- threads ----

// The one stack request in flight: the thread asked, then the stack it wrote.
struct StackRequest {
  // The requester stores the thread id and signals that thread. Its handler swaps the id for -1,
  // writes frames and depth, and then posts done.
  std::atomic<pid_t> tid{0};  // the thread asked; -1 once it claimed the request
  void* frames[kMaxFrames];
  int depth = 0;
  sem_t done;
};
StackRequest g_stack;
std::mutex g_stack_mu;  // one stack collection at a time
// A real-time signal of its own, kept apart from SIGPROF.
const int kStackSignal = SIGRTMAX - 1;

void OnStackSignal(int) {
  const int saved_errno = errno;
  pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  // Only the requested thread can claim the request, and only once; a stray or late signal on any
  // other thread does nothing.
  if (g_stack.tid.compare_exchange_strong(me, -1)) {
    g_stack.depth = backtrace(g_stack.frames, kMaxFrames);
    sem_post(&g_stack.done);
  }
  errno = saved_errno;
}

// A /proc file's text; empty when it cannot be read (its thread ended meanwhile).
std::string ProcText(const std::string& path) {
  constexpr size_t kMaxProcBytes = 64 * 1024;
  Result<std::string> text = os::ReadFile(path, kMaxProcBytes);
  return text ? *text : std::string();
}

std::string ThreadName(pid_t tid) {
  std::string name = ProcText(fmt::format("/proc/self/task/{}/comm", tid));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

Result<std::string> CollectThreads() {
  std::lock_guard lock(g_stack_mu);
  PrimeBacktrace();
  static std::once_flag init;
  // The semaphore is set up once and reused by every later collection.
  std::call_once(init, [] { sem_init(&g_stack.done, 0, 0); });
  // Installed for good: a thread that blocks the signal may take it much later, and the default
  // action would end the process.
  struct sigaction action {};
  action.sa_handler = OnStackSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(kStackSignal, &action, nullptr) != 0)
    return ErrnoError("sigaction for thread stacks");

  Builder b({{"threads", "count"}},
            "threads: the current stack of every thread, recorded by each thread in a signal "
            "handler");
  std::vector<std::string> silent;
  const pid_t pid = getpid();
  for (pid_t tid : os::ThreadIDs()) {
    const std::string name = ThreadName(tid);
    // The request is published before the signal is sent, so the handler finds its own id.
    g_stack.tid.store(tid);
    bool answered = false;
    if (syscall(SYS_tgkill, pid, tid, kStackSignal) == 0) {
      timespec deadline{};
      clock_gettime(CLOCK_REALTIME, &deadline);
      // The deadline is now plus 200 ms. If tv_nsec was 900000000, adding 200000000 gives 1.1e9,
      // which becomes one more second and 100000000 nanoseconds.
      deadline.tv_nsec += std::chrono::nanoseconds(kThreadAnswer).count();
      deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
      deadline.tv_nsec %= 1'000'000'000;
      int waited;
      // EINTR is retried; a timeout ends the loop with a non-zero result.
      while ((waited = sem_timedwait(&g_stack.done, &deadline)) != 0 && errno == EINTR) {
      }
      answered = waited == 0;
      pid_t expected = tid;
      // Withdraw an unanswered request; when the thread claimed it meanwhile, its stack is on the
      // way.
      if (!answered && !g_stack.tid.compare_exchange_strong(expected, 0)) {
        while (sem_wait(&g_stack.done) != 0 && errno == EINTR) {
        }
        answered = true;
      }
    } else {
      // tgkill failed, for example because the thread has ended; the request is cleared so that no
      // signal can claim it later.
      g_stack.tid.store(0);
    }
    if (!answered) {
      // Ended meanwhile, or blocks the signal.
      if (!ThreadName(tid).empty()) silent.push_back(fmt::format("{} ({})", name, tid));
      continue;
    }
    Stack stack;
    for (int f = kHandlerFrames; f < g_stack.depth; ++f)
      stack.push_back(reinterpret_cast<uintptr_t>(g_stack.frames[f]));
    // Each thread that answered gives one sample with count 1, labelled with its name and id.
    b.Sample(stack, {1}, {{"thread", name, 0}, {"tid", "", tid}});
  }
  if (!silent.empty()) {
    std::string list;
    for (const std::string& t : silent) list += (list.empty() ? "" : ", ") + t;
    b.Comment("threads that did not answer (signal blocked): " + list);
  }
  return b.Encode();
}

// ---- threadcreate ----

std::mutex g_create_mu;
std::map<Stack, int64_t> g_create_stacks;  // guarded by g_create_mu
int64_t g_create_others = 0;               // guarded by g_create_mu

Result<std::string> CollectThreadCreate() {
  Builder b({{"threadcreate", "count"}},
            "threadcreate: the stacks that started agent tasks (threads started through the "
            "agent's task helper), counted since the process started");
  std::lock_guard lock(g_create_mu);
  // The lock is held while the profile is built, so RecordThreadCreation waits until it is done.
  for (const auto& [stack, n] : g_create_stacks) b.Sample(stack, {n});
  if (g_create_others > 0)
    b.Comment(fmt::format("{} creations from further stacks not kept", g_create_others));
  return b.Encode();
}

// ---- heap ----

Result<std::string> CollectHeap() {
  // The statistics are read before the Builder allocates anything of its own.
  const struct mallinfo2 m = mallinfo2();
  Builder b({{"objects", "count"}, {"space", "bytes"}},
            "heap: the allocator's statistics (glibc mallinfo2, all arenas); allocation sites "
            "are not recorded");
  b.Comment(fmt::format("heap obtained from the system (arena): {} bytes", m.arena));
  auto v = [](size_t n) { return static_cast<int64_t>(n); };
  // Values follow the sample types (objects, space); 0 objects is used where mallinfo2 gives only
  // bytes.
  b.NamedSample("malloc: in use (uordblks)", {0, v(m.uordblks)});
  b.NamedSample("malloc: free chunks (ordblks, fordblks)", {v(m.ordblks), v(m.fordblks)});
  b.NamedSample("malloc: mmapped blocks (hblks, hblkhd)", {v(m.hblks), v(m.hblkhd)});
  b.NamedSample("malloc: releasable at the top (keepcost)", {0, v(m.keepcost)});
  return b.Encode();
}

// ---- block and mutex ----

Result<std::string> CollectBlock() {
  Builder b({{"contentions", "count"}, {"delay", "nanoseconds"}},
            "block: per thread since its start, the voluntary context switches (times it "
            "blocked or slept) and the time off the CPU while not waiting to run, from "
            "/proc/self/task/*/status, schedstat and stat; no blocking sites are recorded");
  std::istringstream uptime_text(ProcText("/proc/uptime"));
  double uptime_s = 0;
  uptime_text >> uptime_s;
  // Converts the start time in stat from clock ticks to seconds.
  const double ticks_per_s = static_cast<double>(sysconf(_SC_CLK_TCK));
  int unread = 0;
  for (pid_t tid : os::ThreadIDs()) {
    const std::string dir = fmt::format("/proc/self/task/{}/", tid);
    const std::string status = ProcText(dir + "status");
    const std::string stat = ProcText(dir + "stat");
    std::istringstream schedstat(ProcText(dir + "schedstat"));
    // The leading line feed makes the match begin a line, so it cannot match inside
    // "nonvoluntary_ctxt_switches:".
    constexpr std::string_view kSwitches = "\nvoluntary_ctxt_switches:";
    const size_t at = status.find(kSwitches);
    // Searching from the end for the last ')' keeps a thread name that holds spaces or ')' from
    // shifting the fields that follow.
    const size_t comm_end = stat.rfind(')');
    uint64_t on_cpu = 0, waiting = 0;
    if (at == std::string::npos || comm_end == std::string::npos ||
        !(schedstat >> on_cpu >> waiting)) {
      ++unread;  // ended meanwhile, or the kernel keeps no scheduler statistics
      continue;
    }
    const int64_t switches = std::atoll(status.c_str() + at + kSwitches.size());
    // Field 22 (start time in clock ticks since boot) is the 20th after the command name.
    std::istringstream rest(stat.substr(comm_end + 2));
    std::string field;
    for (int i = 0; i < 20 && rest >> field; ++i) {
    }
    const double started_s = std::atof(field.c_str()) / ticks_per_s;
    // With an uptime of 1000 s and a start at 400 ticks at 100 ticks/s (4 s), the thread has lived
    // 996 s, or 9.96e11 ns.
    const double alive_ns = (uptime_s - started_s) * 1e9;
    // The values are read at slightly different moments, so the difference can come out below zero
    // and is clamped to 0.
    const double blocked_ns =
        std::max(0.0, alive_ns - static_cast<double>(on_cpu) - static_cast<double>(waiting));
    const std::string name = ThreadName(tid);
    b.NamedSample(fmt::format("thread {} ({})", name, tid),
                  {switches, static_cast<int64_t>(blocked_ns)},
                  {{"thread", name, 0}, {"tid", "", tid}});
  }
  if (unread > 0) b.Comment(fmt::format("{} threads could not be read", unread));
  return b.Encode();
}

Result<std::string> CollectMutex() {
  Builder b({{"contentions", "count"}, {"delay", "nanoseconds"}},
            "mutex: lock contention is not recorded by this agent (its locks keep no contention "
            "accounting); this profile has no samples");
  return b.Encode();
}

}  // namespace

Result<Request> ParseOption(std::string_view option) {
  // Requires exactly one slash: "cpu/30s" passes, while "cpu" and "a/b/c" are rejected.
  const size_t slash = option.find('/');
  if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos)
    return Error(fmt::format("prof: option '{}' isn't type/duration", option));
  Request req{std::string(option.substr(0, slash)), {}};
  Result<nanoseconds> interval = text::ParseDuration(option.substr(slash + 1));
  if (!interval)
    return Error(fmt::format("prof: bad duration in option '{}': {}", option, interval.error()));
  // A zero or negative interval would send profiles without pause.
  if (*interval <= nanoseconds(0))
    return Error(fmt::format("prof: bad duration in option '{}': not positive", option));
  req.interval = *interval;
  if (std::find(std::begin(kTypes), std::end(kTypes), req.type) == std::end(kTypes))
    return Error(fmt::format("prof: bad profile type in option '{}'", option));
  return req;
}

SendFunc APISender(apiclient::Client& client, uint64_t host_id, std::string agent) {
  // The client is captured by reference, so it must outlive the returned function.
  return [&client, host_id, agent = std::move(agent)](std::string_view type,
                                                      std::string_view bytes) -> Status {
    apiclient::Reply reply = client.Agents.SendProfile(host_id, agent, type, bytes);
    return reply.error;
  };
}

Result<std::string> Collect(std::string_view type, nanoseconds duration, const Signal& stop) {
  if (type == "cpu") return CollectCPU(duration, stop);
  if (type == "heap") return CollectHeap();
  if (type == "threads") return CollectThreads();
  if (type == "threadcreate") return CollectThreadCreate();
  if (type == "block") return CollectBlock();
  if (type == "mutex") return CollectMutex();
  return Error(fmt::format("unknown profile type {}", text::Quote(type)));
}

Status SendProfiles(std::string_view option, const SendFunc& send, const Signal& stop) {
  Result<Request> req = ParseOption(option);
  if (!req) return req.error();
  log::Printf("will send {} profile every {}", req->type, text::FormatDuration(req->interval));
  for (;;) {
    // Other types wait one interval and then take a snapshot; a CPU profile takes the interval
    // itself while it collects, so it does not wait first.
    if (req->type != "cpu" && stop.wait_for(req->interval)) return {};
    Result<std::string> profile = Collect(req->type, req->interval, stop);
    if (req->type == "cpu") {
      if (!profile)
        return Error(fmt::format("prof: error starting CPU profile: {}", profile.error()));
      // A CPU profile that a stop cut short is not sent.
      if (stop.closed()) return {};
    }
    // A collection error counts as a failed send: it is logged and the loop goes on.
    Status sent = profile ? send(req->type, *profile) : Status(profile.error());
    if (!sent) {
      log::Warnln("error sending", req->type, "profile:", sent.error());
    } else {
      log::Println("sent", req->type, "profile");
    }
  }
}

void RecordThreadCreation() {
  PrimeBacktrace();
  void* frames[kMaxFrames];
  const int depth = backtrace(frames, kMaxFrames);
  // Leave out this function's own frame.
  Stack stack;
  // Frame 0 is this function itself.
  for (int f = 1; f < depth; ++f) stack.push_back(reinterpret_cast<uintptr_t>(frames[f]));
  std::lock_guard lock(g_create_mu);
  auto it = g_create_stacks.find(stack);
  if (it != g_create_stacks.end()) {
    ++it->second;
  } else if (g_create_stacks.size() < kMaxCreationStacks) {
    g_create_stacks.emplace(std::move(stack), 1);
  } else {
    ++g_create_others;
  }
}

}  // namespace pd::prof
