// The one API client behind the small interfaces that the agent's modules take: check-in and its
// start-up and shutdown events, the features publication, the event reporter, the variables
// uploader and the self-metrics' traffic counters. Each module keeps depending on the one
// operation it needs; this is the only place that knows they are all the same client.
//
// How answers map: the check-in reports a transport error only when no answer arrived (an error
// status is an answer it logs with its code); every other seam reports an error status as an
// error, with the response's texts, as the modules log it. Thread-safe as the client is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/eventreporter.h"
#include "framework/sendstuff.h"
#include "net/apiclient.h"
#include "sched/checkin.h"
#include "sched/features.h"
#include "sched/selfmetrics.h"

namespace pd::metricagent {

class ApiSeams : public checkin::Client,
                 public features::ApiClient,
                 public eventreporter::EventClient,
                 public sendstuff::VarsClient {
 public:
  // The client must outlive the seams.
  explicit ApiSeams(apiclient::Client& client) : client_(client) {}

  Result<apiclient::HttpAnswer> CheckIn(uint64_t host, const std::string& agent,
                                        const checkin::AgentStatus& status) override;
  Result<apiclient::HttpAnswer> PublishFeatures(
      uint64_t host, const std::string& agent,
      const std::vector<apiclient::AgentFeature>& list) override;
  // The events service's Create, for the event reporter and for check-in's own events.
  Result<apiclient::HttpAnswer> Create(const apiclient::Event& event) override;
  Result<apiclient::HttpAnswer> ReportVariables(uint64_t host,
                                                const sendstuff::Vars& vars) override;

 private:
  apiclient::Client& client_;
};

// The counters of every API client in the process, as the self-metrics read them.
sys::ApiTraffic ApiTraffic();

}  // namespace pd::metricagent
