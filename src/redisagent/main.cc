// pd-redis-metrics: the entry point. It blocks the signals the agent takes on its signal thread
// before any thread exists, runs the configuration step and the features publishing, and then
// stays until a terminating signal ends the process.
#include "base/chan.h"
#include "framework/startup.h"
#include "net/ssm.h"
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
    // Live for the rest of the process: the tasks started below read them.
    static pd::config::Config cfg;
    static pd::redisagent::CollectorOptions collector;
    static pd::metricagent::Startup startup;
    pd::metricagent::StartupInputs inputs;
    inputs.license_notice = pd::build_info::LicenseNotice();
    pd::redisagent::configInit(cfg, collector, startup, inputs, pd::build_info::BuildVersion());
    pd::features::InitFeatures(pd::redisagent::FeatureSettings(startup), startup.ticker,
                               startup.api);
    pd::Signal forever;
    forever.wait();
  });
  return 0;
}
