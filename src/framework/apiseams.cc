/*
 * Adapts the one apiclient::Client to the modules' seam interfaces, turning each client reply into
 * a Result that holds the response's status code and status text.
 */
#include "framework/apiseams.h"

#include <utility>

namespace pd::metricagent {
namespace {

// Keeps only the status code and status text; the body and headers are not passed on.
apiclient::HttpAnswer Answer(const apiclient::ApiResponse& response) {
  return {response.status_code, response.status};
}

// An error status is an error; otherwise the answer.
Result<apiclient::HttpAnswer> AnswerOrError(const apiclient::Reply& reply) {
  // A failed reply is returned as its error even when a response came with it, so an error status
  // reaches these callers as an error.
  if (!reply.error) return reply.error.error();
  if (!reply.response) return Error("HTTP nil response");
  return Answer(*reply.response);
}

}  // namespace

Result<apiclient::HttpAnswer> ApiSeams::CheckIn(uint64_t host, const std::string& agent,
                                                const checkin::AgentStatus& status) {
  // Check-in looks at the response first: an error status still comes back as an answer, and the
  // reply's error is used only when no response arrived.
  apiclient::Reply reply = client_.Agents.CheckIn(host, agent, status);
  if (reply.response) return Answer(*reply.response);
  if (!reply.error) return reply.error.error();
  return Error("HTTP nil response");
}

Result<apiclient::HttpAnswer> ApiSeams::PublishFeatures(
    uint64_t host, const std::string& agent, const std::vector<apiclient::AgentFeature>& list) {
  return AnswerOrError(client_.Agents.PublishFeatures(host, agent, list));
}

Result<apiclient::HttpAnswer> ApiSeams::Create(const apiclient::Event& event) {
  return AnswerOrError(client_.Events.Create(event));
}

Result<apiclient::HttpAnswer> ApiSeams::ReportVariables(uint64_t host,
                                                        const sendstuff::Vars& vars) {
  return AnswerOrError(client_.Hosts.ReportVariables(host, vars));
}

// The per-segment map is moved out of the local stats copy rather than copied again.
sys::ApiTraffic ApiTraffic() {
  apiclient::Stats stats = apiclient::GetStats();
  return {stats.requests, stats.bytes, std::move(stats.bytes_by_segment)};
}

}  // namespace pd::metricagent
