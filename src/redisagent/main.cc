// pd-redis-metrics: the entry point. It blocks the signals the agent takes on its signal thread
// before any thread exists, runs the configuration step, starts the agent's tasks, connects to
// Redis and starts the samplers, and then stays until a terminating signal ends the process
// through the shutdown callback.
#include "base/chan.h"
#include "framework/startup.h"
#include "net/ssm.h"
#include "redisagent/agent.h"
#include "redisagent/build_info.h"
#include "redisagent/collector.h"
#include "sched/features.h"
#include "sched/robustly.h"
#include "sched/signals.h"

int main() {
  pd::signals::BlockAgentSignals();
  pd::ssm::InstallParameterStoreClient();
  pd::robustly::CatchPanic([] {
    pd::metricagent::SetHostType("redis");
    // Live for the rest of the process: the tasks read them. Static so that no destructor runs
    // while they do.
    static pd::redisagent::Queues queues;
    static pd::config::Config cfg;
    static pd::redisagent::CollectorOptions collector;
    static pd::metricagent::Startup startup;
    static pd::redisagent::Agent agent(queues, startup);
    pd::metricagent::StartupInputs inputs;
    inputs.license_notice = pd::build_info::LicenseNotice();
    inputs.cleanup = agent.ShutdownCallback();
    pd::redisagent::configInit(cfg, collector, startup, inputs, pd::build_info::BuildVersion());
    static const pd::features::AgentFeatures features = pd::features::InitFeatures(
        pd::redisagent::FeatureSettings(startup), startup.ticker, startup.api);
    agent.StartTasks(features);
    if (std::shared_ptr<pd::redis::Pool> pool = agent.ConnectToRedis()) {
      agent.StartSamplers(std::move(pool), collector);
    }
    pd::Signal forever;
    forever.wait();
  });
  return 0;
}
