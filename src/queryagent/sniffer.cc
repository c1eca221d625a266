/*
 * Builds the sniffer socket path from the run directory, agent name and host id, and starts the
 * passive link there through ConnectAgents with its task under robustly::GoRobust. At shutdown,
 * CtsCloser finds that link's queues in its std::any and closes the link.
 */
#include "queryagent/sniffer.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/panic.h"
#include "log/pathpart.h"
#include "sched/robustly.h"

namespace pd::metricagent {

std::string SnifferSocketPath(const std::string& run_dir, const std::string& agent_name,
                              uint64_t host_id) {
  std::string own = fmt::format("{}_{}/ipc", agent_name, host_id);
  // An empty run_dir leaves the path relative to the working directory, for example "a_7/ipc" for
  // agent "a" and host 7.
  return log::CleanPath(run_dir.empty() ? own : run_dir + "/" + own);
}

common::LinkQueues ConnectToSniffer(const std::string& run_dir, const std::string& agent_name,
                                    uint64_t host_id, std::vector<common::CommFunc> callbacks,
                                    common::LinkOptions opts) {
  return common::ConnectAgents(
      SnifferSocketPath(run_dir, agent_name, host_id), "connectToSniffer", false,
      [](std::function<void()> task) { robustly::GoRobust("connectToSniff", std::move(task)); },
      std::move(callbacks), opts);
}

Status CtsCloser::Close() {
  if (!v.has_value()) return {};
  auto* channels = std::any_cast<std::shared_ptr<ctsChannels>>(&v);
  if (channels == nullptr) {
    throw Panic(std::string("CtsCloser: unexpected value of type ") + v.type().name());
  }
  // A null pointer means there is no link to close. Otherwise the wait ends once the link's
  // watcher has seen every callback return and closed exit_completed.
  if (*channels) {
    (*channels)->exit_request->close();
    (*channels)->exit_completed->wait();
  }
  return {};
}

}  // namespace pd::metricagent
