// The loop both samplers (INFO and CONFIG) run in their tasks: one cycle per tick, each over a
// connection taken from the pool for that cycle alone.
#pragma once

#include <chrono>
#include <functional>

#include "base/chan.h"
#include "resp/conn.h"
#include "resp/pool.h"

namespace pd::redisagent {

// A sampler's tick: the wall-clock time the cycle samples for.
using Tick = std::chrono::system_clock::time_point;

// For each tick until `ticks` is closed, gives the previous cycle's connection back to `pool`,
// takes a new one and runs `cycle` with it. Stops early when `cycle` gives false. The last
// connection is given back on the way out; a connection that fails to close is the pool's to
// handle (it closes such a connection instead of keeping it).
void SampleEachTick(Chan<Tick>& ticks, redis::Pool& pool,
                    const std::function<bool(redis::Conn&, Tick)>& cycle);

}  // namespace pd::redisagent
