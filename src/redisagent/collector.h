// The Redis agent's configuration step: its identity in the registry, its two collector options
// (info-freq and vars-freq, whose only meaning is on or off), the framework's whole start-up, and
// the rule that a query comment pattern sends samples without their text.
#pragma once

#include <string>

#include "config/config.h"
#include "framework/startup.h"

namespace pd::redisagent {

inline constexpr const char* kAgentName = "pd-redis-metrics";
inline constexpr const char* kVersion = "1.8.429";
inline constexpr const char* kConfigFiles =
    "/etc/palimond/pd-redis-metrics.conf,/etc/palimond/global.conf";
inline constexpr const char* kSynopsis = "the Palimond metrics agent for one Redis server";

// The collector's own options. Zero switches a sampler off; any other value on.
struct CollectorOptions {
  int info_freq = 1;
  int vars_freq = 300;
};

// Fills the identity (with `build_version`), initialises the registry, declares info-freq and
// vars-freq and runs the framework's start-up. Returns only when the agent goes on.
void configInit(config::Config& cfg, CollectorOptions& collector, metricagent::Startup& startup,
                const metricagent::StartupInputs& inputs, const std::string& build_version);

// The settings of the agent's two features as start-up left them.
features::AgentSettings FeatureSettings(const metricagent::Startup& startup);

}  // namespace pd::redisagent
