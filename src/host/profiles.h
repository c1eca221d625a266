// The profile sender behind the "profiling" option ("type/interval", for example "heap/1m"): every
// interval it gathers one profile of this process and hands it to a send function (the agent
// sends it with the agents service's SendProfile).
//
// Every profile is one self-contained gzip-compressed protocol buffer in the pprof profile.proto
// format, readable by `go tool pprof` and the other pprof tools: sample types, samples, the
// process's executable mappings from /proc/self/maps (so pprof symbolizes addresses from the
// binaries), locations, functions named in-process (from the executable's symbol table when it
// was not stripped, and the libraries' dynamic symbols), and comments that say how the profile was
// gathered. The types:
//   "cpu"          CPU time: SIGPROF from a process-wide ITIMER_PROF every 10 ms of CPU used, the
//                  interrupted thread's stack recorded in the handler, over the whole interval.
//   "heap"         the allocator's own statistics (glibc mallinfo2) at the end of the interval; no
//                  allocation sites (the allocator does not record them), one sample per statistic.
//   "threads"      the current stack of every thread, taken in each thread by a handler of signal
//                  SIGRTMAX-1 (a thread that blocks it is named in a comment).
//   "threadcreate" the stack of every task start made through GoRobust (which calls
//                  RecordThreadCreation), counted per creation stack; threads started otherwise
//                  (the ticker's clock, libcurl's resolver) are not recorded.
//   "block"        per thread: the voluntary context switches (times it blocked or slept) and the
//                  time it spent off the CPU without waiting to run, from /proc/self/task.
//   "mutex"        lock contention is not recorded by this agent: an empty profile whose comment
//                  says so.
// Thread-safe; only one cpu profile runs at a time in the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "net/apiclient.h"

namespace pd::prof {

// The six accepted type names.
inline constexpr std::string_view kTypes[] = {"cpu",   "heap",    "block",
                                              "mutex", "threads", "threadcreate"};

struct Request {
  std::string type;
  std::chrono::nanoseconds interval{};
};

// Reads "type/interval". Errors: "prof: option '%s' isn't type/duration", "prof: bad duration in
// option '%s': %v", "prof: bad profile type in option '%s'".
Result<Request> ParseOption(std::string_view option);

// Sends one profile's bytes of the given type; an error when the send failed.
using SendFunc = std::function<Status(std::string_view type, std::string_view bytes)>;

// The send function of the agent: SendProfile (host id, agent name, type, bytes) on `client`,
// which must outlive the sender.
SendFunc APISender(apiclient::Client& client, uint64_t host_id, std::string agent);

// The sender loop: parses `option`, logs "will send %s profile every %v", then every interval
// gathers one profile and sends it, logging "sent <type> profile" or "error sending <type>
// profile: <error>". Returns an option error at once, "prof: error starting CPU profile: %v" when
// CPU profiling cannot start, and OK once `stop` is closed (never, for the agent).
Status SendProfiles(std::string_view option, const SendFunc& send, const Signal& stop);

// Gathers one profile of `type` (one of kTypes); "cpu" samples for `duration` (or until `stop`
// closes), the others read the current state. The gzip-compressed profile.proto bytes.
Result<std::string> Collect(std::string_view type, std::chrono::nanoseconds duration,
                            const Signal& stop);

// Records the calling thread's stack as a thread creation site for the "threadcreate" profile.
// The agent's thread helpers call it just before they start a thread.
void RecordThreadCreation();

}  // namespace pd::prof
