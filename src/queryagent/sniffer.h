// The metrics agent's end of the sniffer link: the socket the query sniffer connects to, and the
// holder through which shutdown closes the link and waits for it.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include "queryagent/link.h"

namespace pd::metricagent {

// The socket path: run_dir/<agent_name>_<host_id>/ipc, cleaned
// ("/var/run/palimond/pd-redis-metrics_42/ipc").
std::string SnifferSocketPath(const std::string& run_dir, const std::string& agent_name,
                              uint64_t host_id);

// Listens at SnifferSocketPath with the check-in name "connectToSniffer", the link task started by
// robustly::GoRobust. Returns the link's exit request and exit completed.
common::LinkQueues ConnectToSniffer(const std::string& run_dir, const std::string& agent_name,
                                    uint64_t host_id, std::vector<common::CommFunc> callbacks,
                                    common::LinkOptions opts = {});

// The two queues of the sniffer link, as ConnectToSniffer returns them.
using ctsChannels = common::LinkQueues;

// Closes the sniffer link at shutdown. `v` holds std::shared_ptr<ctsChannels> (possibly null) or
// nothing.
struct CtsCloser {
  std::any v;

  // With a link: asks it to stop and waits until it has stopped. Always succeeds; a `v` of another
  // type is a programming error (Panic).
  Status Close();
};

}  // namespace pd::metricagent
