// The variables uploader: takes the Redis configuration sets that the CONFIG sampler hands over on
// `varsToSend` and reports them to the API's hosts service. A set is not sent at once: the
// uploader's ticker subscription is armed to wake it a few ticks later, so a burst of changes goes
// out as one request; after ten re-armings in a row it stops postponing. A failed report stays
// pending and is retried on the subscription's long period (or sooner, when new sets re-arm it).
//
// The maps on the queue belong to the uploader once sent; the sampler sends copies with secrets
// already masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/error.h"
#include "sched/checkin.h"
#include "sched/polytick.h"

namespace pd::sendstuff {

using Vars = std::map<std::string, std::string>;

// The process-wide `varsToSend` queue: capacity 10.
std::unique_ptr<Chan<Vars>> NewVarsCh();

// What the uploader needs of the API: the hosts service's ReportVariables. An error when the
// request got no usable answer.
class VarsClient {
 public:
  virtual ~VarsClient() = default;
  virtual Result<apiclient::HttpAnswer> ReportVariables(uint64_t host, const Vars& vars) = 0;
};

struct SendVarsOptions {
  // Ticks from the arrival of a set to its report.
  int arm_delay_ticks = 5;
  // The period of the armed subscription, and so the retry delay after a failure: the minimum
  // plus a random draw from [0, spread).
  int retry_min_ticks = 300;
  int retry_spread_ticks = 600;
  // Draws a number from [0, n); empty means a seeded pseudo-random generator.
  std::function<int(int n)> random;
};

// Runs until the work is done: the ticker stopped (pending sets are then dropped with a warning),
// or `vars` closed and nothing is left to send. Reports into the check-in "SendVarsToAPI" and
// ticks on a subscription of that name, both ended on the way out.
void SendVarsToAPI(Chan<Vars>& vars, VarsClient& client, uint64_t host, polytick::Ticker& ticker,
                   SendVarsOptions opts = {});

}  // namespace pd::sendstuff
