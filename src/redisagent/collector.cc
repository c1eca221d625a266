/*
 * Sets up the Redis agent's configuration and reads back what start-up decided. configInit fills
 * the identity and registry prefixes, declares the two collector options and hands the rest to the
 * framework. FeatureSettings then copies start-up's result into the feature settings.
 */
#include "redisagent/collector.h"

#include "sched/features.h"

namespace pd::redisagent {

void configInit(config::Config& cfg, CollectorOptions& collector, metricagent::Startup& startup,
                const metricagent::StartupInputs& inputs, const std::string& build_version) {
  cfg.Name = kAgentName;
  cfg.Version = kVersion;
  cfg.BuildVersion = build_version;
  cfg.Synopsis = kSynopsis;
  cfg.ConfigFile = kConfigFiles;
  cfg.EnvPrefix = "PD";
  cfg.ParameterStorePrefix = "";
  cfg.Init();
  cfg.Add(&collector.info_freq, "info-freq", "How frequently to capture INFO");
  cfg.Add(&collector.vars_freq, "vars-freq",
          "How frequently to capture SHOW VARIABLES and other settings");
  metricagent::ConfigInit(cfg, startup, inputs);
  // This runs after metricagent::ConfigInit because the pattern is only known once the framework
  // has read the options. Both copies of the flag are set so the metric options and the sample
  // settings agree.
  if (!startup.options.metric.query_comment_pattern.empty()) {
    startup.options.metric.disable_sampling_text = true;
    startup.samples.disable_sampling_text = true;
  }
}

features::AgentSettings FeatureSettings(const metricagent::Startup& startup) {
  const metricagent::MetricAgentOptions& m = startup.options.metric;
  features::AgentSettings settings;
  settings.agent_name = startup.agent_name;
  settings.host = startup.host_id;
  settings.disable_sampling = m.disable_sampling;
  settings.disable_sampling_text = m.disable_sampling_text;
  settings.dyn_sample_text = m.dyn_sample_text;
  settings.query_comment_pattern = m.query_comment_pattern;
  // True exactly when start-up left a gateway for samples.
  settings.security_gateway = startup.samples.gateway != nullptr;
  return settings;
}

}  // namespace pd::redisagent
