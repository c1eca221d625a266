// The one way the process ends. Every exit (fatal log lines, the termination handler, help and
// version options) goes through Exit, which waits for any line being written by the logger, flushes
// standard output and calls _exit: static destructors never run while tasks are alive.
//
// Tests replace the exit function with SetExitFunc; a replacement that returns makes Exit throw
// ExitCalled, so code after Exit never runs.
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pd {

class ExitCalled : public std::runtime_error {
 public:
  explicit ExitCalled(int status)
      : std::runtime_error("exit " + std::to_string(status)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

using ExitFunc = std::function<void(int status)>;

// Replaces the function that ends the process; returns the previous one. An empty function
// restores the default (_exit).
ExitFunc SetExitFunc(ExitFunc f);

// The logger registers the lock that serialises its lines, so an exit never cuts a line in half.
void SetExitLock(std::mutex* line_lock);

[[noreturn]] void Exit(int status);

// Names the calling thread as /proc/PID/task/TID/comm and debuggers show it, cut to the kernel's 15
// bytes, so a thread's wake-ups and CPU can be told apart on a running agent.
void NameThisThread(std::string_view name);

// Makes SIGPIPE harmless for the whole process: a write to a closed pipe or a reset socket (also
// inside OpenSSL, which writes without MSG_NOSIGNAL) fails with EPIPE instead of ending the
// process. A handler that does nothing, not SIG_IGN, so programs the agent starts get the default
// back when they exec. Idempotent and thread-safe; also done before main in every program that
// links this file.
void MakeBrokenPipesHarmless();

}  // namespace pd
