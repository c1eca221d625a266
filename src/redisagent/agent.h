// The whole agent after start-up: the process-wide queues, every task started in its order under
// its check-in and ticker subscription names, the Redis connection and the two samplers, and the
// shutdown that stops the tasks in an order that loses nothing queued.
//
// The entry point creates one Agent before the configuration step (its shutdown callback goes to
// the termination handler, which may run it at any moment from then on), then calls StartTasks,
// ConnectToRedis and StartSamplers in that order. Everything the tasks use lives as long as the
// Agent, which lives for the rest of the process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "afd/tracker.h"
#include "base/chan.h"
#include "framework/dbagent.h"
#include "framework/sendstuff.h"
#include "framework/startup.h"
#include "net/api_records.h"
#include "queryagent/intake.h"
#include "queryagent/sniffer.h"
#include "redisagent/collector.h"
#include "redisagent/connect.h"
#include "resp/pool.h"
#include "sched/features.h"
#include "sched/signals.h"
#include "telemetry/telemetry.h"

namespace pd::redisagent {

// The queues through which the tasks hand data to each other.
struct Queues {
  Chan<telemetry::Sample> samplesToSend{400};
  std::unique_ptr<metricagent::QuerySampleCh> querySamplesToSend = metricagent::NewQuerySamplesCh();
  std::unique_ptr<Chan<sendstuff::Vars>> varsToSend = sendstuff::NewVarsCh();
  Chan<apiclient::Event> eventsToSend{40};
};

// What tests shorten; the defaults are the agent's.
struct AgentParameters {
  // The connection orchestration's waits and the Redis dial limits.
  std::optional<std::vector<std::chrono::nanoseconds>> credentials_backoff;
  DriverOptions driver;
};

class Agent {
 public:
  // `startup` is filled by the configuration step after this; both must outlive the agent's tasks.
  Agent(Queues& queues, metricagent::Startup& startup, AgentParameters params = {});
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The shutdown callback for the termination handler. Valid from construction on: before the
  // tasks exist it stops what there is.
  signals::Cleanup ShutdownCallback();

  // The tasks that run whatever becomes of Redis, in their order: check-in sender, missed ticks,
  // API traffic, aggregator sender, event reporter, fault listener and tracker, sniffer link and
  // query sample forwarder. `features` must outlive the agent's tasks.
  void StartTasks(const features::AgentFeatures& features);

  // Connects (this may take long; shutdown cancels it) and then marks the attempt ended. Null when
  // the attempt was cancelled, also when shutdown began before it.
  std::shared_ptr<redis::Pool> ConnectToRedis();

  // The INFO sampler, the CONFIG sampler and the variables uploader, sharing `pool`.
  void StartSamplers(std::shared_ptr<redis::Pool> pool, const CollectorOptions& collector);

  // The shutdown steps, naming each wait in `progress`. True once everything has stopped.
  bool Shutdown(signals::Progress& progress);

 private:
  void StartSniffer();
  void StartQuerySampleForwarder();

  Queues& queues_;
  metricagent::Startup& startup_;
  const AgentParameters params_;
  // Holds one token until the aggregator sender starts; the sender puts one back when it exits.
  Chan<int> sendToAggrExited_{1};
  Signal cancelConnectToDB_;
  Signal exitedConnectToDB_;
  Chan<apiclient::Event> faultsToSend_{5};
  Chan<apiclient::Event> faultsReceived_{5};
  tracker::Tracker fault_tracker_;
  // Opened when the tracker starts and never updated: it tells that the tracker was started.
  std::shared_ptr<checkin::State> tracker_started_;

  const features::AgentFeatures* features_ = nullptr;  // set by StartTasks, read by its tasks

  std::mutex mu_;
  metricagent::CtsCloser connectToSnifferCloser_;  // guarded by mu_
  // The ticker once the tasks run; before that shutdown has no periodic task to stop.
  std::shared_ptr<polytick::Ticker> ticker_;  // guarded by mu_
  bool connecting_ = false;                   // guarded by mu_; ConnectToRedis has begun
  bool stopping_ = false;                     // guarded by mu_; Shutdown has begun
};

}  // namespace pd::redisagent
