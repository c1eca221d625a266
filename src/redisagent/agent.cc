/*
 * Starts the redis agent's long-running tasks, each under robustly::GoRobust, and stops them in a
 * fixed order. StartTasks launches the tasks that need no database, ConnectToRedis makes the
 * possibly long connection, and StartSamplers starts the three tasks that share its pool. The
 * mutex and stopping_ let Shutdown run at any moment: each start step checks stopping_ under the
 * lock and does nothing once it is set. Shutdown stops the ticker, cancels the connect, and closes
 * samplesToSend after the ticker's finish signal and querySamplesToSend after the sniffer link has
 * stopped.
 */
#include "redisagent/agent.h"

#include <optional>
#include <utility>

#include "afd/highalert.h"
#include "afd/tracker.h"
#include "framework/apiseams.h"
#include "framework/eventreporter.h"
#include "queryagent/forwarder.h"
#include "redisagent/status.h"
#include "redisagent/variables.h"
#include "sched/checkin.h"
#include "sched/robustly.h"
#include "sched/selfmetrics.h"
#include "telemetry/aggregator.h"

namespace pd::redisagent {

namespace {

// The aggregator sender's check-in is an ordinary task check-in.
class SenderCheckin : public aggregator::CheckinState {
 public:
  explicit SenderCheckin(std::shared_ptr<checkin::State> state) : state_(std::move(state)) {}
  void Exit() override { state_->Exit(); }

 private:
  std::shared_ptr<checkin::State> state_;
};

// The shape every periodic task shares: a check-in under `name` (none when `checkin` is null), a
// ticker subscription, the work on its tick queue, then unsubscribe and end the check-in however
// the work ends.
template <class Work>
void RunSubscribed(polytick::Ticker& ticker, const std::string& subscription,
                   std::shared_ptr<checkin::State> checkin, Work work) {
  // The check-in is optional so that tasks without one, like SendLoop, share this shape; work then
  // receives a null state.
  std::optional<checkin::ExitGuard> exit;
  if (checkin) exit.emplace(checkin);
  polytick::UnsubscribeGuard sub(ticker.Subscribe(subscription));  // ends before the check-in
  work(sub->C(), checkin.get());
}

std::shared_ptr<checkin::State> StartNoTimeout(const std::string& name) {
  return checkin::StartWithTimeout(name, std::chrono::nanoseconds(0));
}

}  // namespace

Agent::Agent(Queues& queues, metricagent::Startup& startup, AgentParameters params)
    : queues_(queues), startup_(startup), params_(std::move(params)) {
  // The channel holds one item. Putting the token in now lets a shutdown before StartTasks take it
  // at once instead of waiting for a sender that never started.
  if (!sendToAggrExited_.try_send(1)) throw Panic("sendToAggrExited: no room for its token");
}

signals::Cleanup Agent::ShutdownCallback() {
  return [this](int, signals::Progress& progress) { return Shutdown(progress); };
}

void Agent::StartTasks(const features::AgentFeatures& features) {
  features_ = &features;
  metricagent::Startup& s = startup_;
  std::shared_ptr<polytick::Ticker> ticker = s.ticker;
  {
    std::lock_guard lock(mu_);
    // Once Shutdown has begun, nothing starts here and ticker_ stays null, so Shutdown skips its
    // ticker steps.
    if (stopping_) return;
    ticker_ = ticker;
    // The sender puts the token back when it exits. Taken with the check, so that a shutdown from
    // here on waits for that instead of finding the token still in place.
    (void)sendToAggrExited_.try_recv();
  }

  // SendLoop runs without a check-in, so it passes nullptr.
  robustly::GoRobust("SendLoop", [&s, ticker] {
    RunSubscribed(*ticker, "SendLoop", nullptr, [&s](Chan<polytick::Time>& ticks, auto*) {
      checkin::SendLoop(s.options.metric.api_token, s.host_id, ticks);
    });
  });
  robustly::GoRobust("MissedTicks", [this, &s, ticker] {
    checkin::ExitGuard exit(checkin::Start("sys.GetMissedMultiticks"));
    polytick::UnsubscribeGuard dry(ticker->DrySubscribe("GetMissedMultiticks"));
    sys::GetMissedMultiticks(queues_.samplesToSend, s.host_id, s.agent_name, {ticker});
  });
  robustly::GoRobust("GetApiTraffic", [this, &s, ticker] {
    RunSubscribed(*ticker, "GetApiTraffic", StartNoTimeout("GetApiTraffic"),
                  [this, &s](Chan<polytick::Time>& ticks, checkin::State* state) {
                    sys::GetApiTraffic(queues_.samplesToSend, s.host_id, s.agent_name, ticks,
                                       *state, metricagent::ApiTraffic);
                  });
  });

  // The sender takes no ticker subscription; Shutdown closes samplesToSend and then waits for the
  // token this task returns through sendToAggrExited_.
  robustly::GoRobust("sendToAggr", [this, &s] {
    aggregator::WalkOptions walk;
    walk.uris = s.aggr_addresses;
    walk.binary = s.options.metric.aggr_bin_proto;
    aggregator::SenderOptions opts;
    opts.agent_name = s.agent_name;
    aggregator::RunSender(walk, opts, queues_.samplesToSend, sendToAggrExited_,
                          [](const std::string& name) {
                            return std::make_shared<SenderCheckin>(checkin::Start(name));
                          });
  });

  robustly::GoRobust("sendEvents", [this, &s, ticker] {
    auto state = checkin::Start("sendEvents");
    eventreporter::AddCommonEventType("Database Connection Error");
    RunSubscribed(*ticker, "sendEvents", state, [this, &s](Chan<polytick::Time>& ticks, auto*) {
      eventreporter::ReportEvents(*s.api, queues_.eventsToSend, ticks,
                                  s.options.metric.event_resend_period);
    });
  });
  // The fault sender and the tracker share faultsReceived_; the tracker takes two ticker
  // subscriptions of its own.
  afd::StartSendFaults(ticker, faultsReceived_, s.options.metric.fault_duration);

  tracker_started_ = StartNoTimeout("faultTracker.Start");
  fault_tracker_.NotifyDir = s.options.metric.log_dir;
  fault_tracker_.Interlude = s.options.metric.fault_interlude;
  fault_tracker_.FaultFileName = s.agent_name + "-%s.fault";
  fault_tracker_.Host = s.host_id;
  fault_tracker_.AgentName = s.agent_name;
  fault_tracker_.Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"),
                       faultsToSend_, faultsReceived_);

  StartSniffer();
  StartQuerySampleForwarder();
}

void Agent::StartSniffer() {
  metricagent::Startup& s = startup_;
  // The intake does not wait for queue room (false), so a full forwarder queue drops samples
  // rather than stalling the socket. Returning CommFuncRestart makes the link close this
  // connection and stop its other callbacks, and the link keeps waiting for the next connection.
  std::vector<common::CommFunc> callbacks = {[this, &s](common::Conn& conn, const Signal&) {
    metricagent::CollectQuerySamples(conn, *queues_.querySamplesToSend, false, nullptr, s.samples);
    return common::CommFuncRestart;
  }};
  // Under the lock, so that shutdown either finds the link to close or keeps it from starting.
  std::lock_guard lock(mu_);
  if (stopping_) return;
  common::LinkQueues link = metricagent::ConnectToSniffer(s.options.metric.run_dir, s.agent_name,
                                                          s.host_id, std::move(callbacks));
  // Stored as std::shared_ptr<ctsChannels>, the one type CtsCloser::Close accepts without a Panic.
  connectToSnifferCloser_.v = std::make_shared<metricagent::ctsChannels>(std::move(link));
}

void Agent::StartQuerySampleForwarder() {
  metricagent::Startup& s = startup_;
  std::shared_ptr<polytick::Ticker> ticker = s.ticker;
  robustly::GoRobust("sendQuerySampl", [this, &s, ticker] {
    auto state = StartNoTimeout("sendQuerySamplesToAPI");
    features_->query_samples->MirrorCheckin(*state);
    // The subscription takes the check-in's name.
    RunSubscribed(*ticker, state->Name(), state,
                  [this, &s](Chan<polytick::Time>& ticks, checkin::State* st) {
                    metricagent::SendQuerySamplesToAPI(*queues_.querySamplesToSend, ticks, *st,
                                                       s.api_client->Queries, s.samples);
                  });
  });
}

std::shared_ptr<redis::Pool> Agent::ConnectToRedis() {
  // connecting_ is set only when no shutdown has begun, so Shutdown waits on exitedConnectToDB_
  // only if this call will reach its close.
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    stopping = stopping_;
    connecting_ = !stopping;
  }
  std::shared_ptr<redis::Pool> pool;
  // If Shutdown has already closed the cancel signal, the attempt is skipped and pool stays null.
  if (!stopping && !cancelConnectToDB_.closed()) {
    metricagent::Startup& s = startup_;
    metricagent::ConnectOptions opts;
    opts.credentials_file = s.credentials_file;
    opts.binding = s.binding;
    opts.fetch_config = s.options.metric.fetch_config;
    opts.host_id = s.host_id;
    opts.db_connection = features_ ? features_->db_connection : nullptr;
    if (params_.credentials_backoff) opts.backoff = *params_.credentials_backoff;
    DriverOptions driver = params_.driver;
    driver.skip_verify = s.options.metric.skip_certs;
    pool = connectToDB(cancelConnectToDB_, *s.api_client, opts, driver);
  }
  // Closed on every path, including a skipped attempt, so a skipped attempt leaves Shutdown's wait
  // nothing to block on.
  exitedConnectToDB_.close();
  std::lock_guard lock(mu_);
  // Checked again because Shutdown may have begun during the long connect; the pool is then
  // dropped here.
  if (stopping_) return nullptr;  // no sampler may start once shutdown began
  return pool;
}

void Agent::StartSamplers(std::shared_ptr<redis::Pool> pool, const CollectorOptions& collector) {
  metricagent::Startup& s = startup_;
  std::shared_ptr<polytick::Ticker> ticker = s.ticker;
  // Under the lock, so that shutdown, which closes the queues they write, comes after their start
  // or keeps them from starting.
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // The tasks hold pool by value but collector and s by reference, so those must outlive the
  // tasks.
  robustly::GoRobust("getStatus", [this, &s, ticker, pool, &collector] {
    RunSubscribed(*ticker, "getStatus", StartNoTimeout("getStatus"),
                  [&](Chan<polytick::Time>& ticks, checkin::State* state) {
                    StatusOptions opts;
                    opts.host = s.host_id;
                    opts.info_freq = collector.info_freq;
                    getStatus(queues_.samplesToSend, queues_.eventsToSend, faultsToSend_, ticks,
                              *pool, *state, opts);
                  });
  });
  robustly::GoRobust("getVariables", [this, &s, ticker, pool, &collector] {
    RunSubscribed(*ticker, "getVariables", StartNoTimeout("getVariables"),
                  [&](Chan<polytick::Time>& ticks, checkin::State* state) {
                    VariablesOptions opts;
                    opts.host = s.host_id;
                    opts.vars_freq = collector.vars_freq;
                    getVariables(*queues_.varsToSend, queues_.eventsToSend, ticks, *pool, *state,
                                 opts);
                  });
  });
  robustly::GoRobust("SendVarsToAPI", [this, &s, ticker] {
    sendstuff::SendVarsToAPI(*queues_.varsToSend, *s.api, s.host_id, *ticker);
  });
}

bool Agent::Shutdown(signals::Progress& progress) {
  std::shared_ptr<polytick::Ticker> ticker;
  bool connecting = false;
  auto connectionSevered = std::make_shared<Signal>();
  {
    // stopping_ is set under the lock that StartSniffer and StartSamplers hold, so each of them
    // either finished before this point or returns at its check.
    std::lock_guard lock(mu_);
    stopping_ = true;
    ticker = ticker_;
    connecting = connecting_;
    // Closing the link waits for its callbacks; it runs beside the steps below.
    robustly::GoRobust("closeSniffer",
                       [closer = connectToSnifferCloser_, connectionSevered]() mutable {
                         (void)closer.Close();
                         connectionSevered->close();
                       });
  }
  // With no ticker, StartTasks never started its tasks, and the ticker steps are skipped.
  if (ticker) {
    progress.Set("ticker");
    ticker->Stop();
  }
  cancelConnectToDB_.close();
  if (ticker) ticker->FinishCh().wait();
  queues_.samplesToSend.close();
  progress.Set("sendToAggrExited");
  (void)sendToAggrExited_.recv();
  progress.Set("connectionSevered");
  // querySamplesToSend closes only after the link has stopped and every intake callback has
  // returned, so no intake writes to a closed queue.
  connectionSevered->wait();
  queues_.querySamplesToSend->close();
  // The wait happens only when ConnectToRedis began before stopping_ was set.
  if (connecting) {
    progress.Set("exitedConnectToDB");
    exitedConnectToDB_.wait();
  }
  return true;
}

}  // namespace pd::redisagent
