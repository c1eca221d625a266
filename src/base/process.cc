#include "base/process.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace pd {

namespace {

std::mutex g_exit_mu;
ExitFunc g_exit_func;  // guarded by g_exit_mu; empty means _exit
std::atomic<std::mutex*> g_line_lock{nullptr};

void IgnoreSignal(int) {}

// Before main, so no thread ever runs with the default disposition.
[[maybe_unused]] const bool g_broken_pipes_harmless = (MakeBrokenPipesHarmless(), true);

}  // namespace

void MakeBrokenPipesHarmless() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = IgnoreSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

ExitFunc SetExitFunc(ExitFunc f) {
  std::lock_guard lock(g_exit_mu);
  std::swap(g_exit_func, f);
  return f;
}

void SetExitLock(std::mutex* line_lock) { g_line_lock.store(line_lock); }

void Exit(int status) {
  ExitFunc f;
  {
    std::lock_guard lock(g_exit_mu);
    f = g_exit_func;
  }
  if (f) {
    f(status);
    throw ExitCalled(status);
  }
  // Taken and never released: no other task starts a line after this point. The caller must not
  // hold it.
  if (std::mutex* line = g_line_lock.load()) line->lock();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void NameThisThread(std::string_view name) {
  // Longer names make pthread_setname_np fail with ERANGE and leave the old name.
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace pd
