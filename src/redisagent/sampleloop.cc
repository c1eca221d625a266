/*
 * Runs a sampler's cycle once per tick, with a fresh pooled connection per cycle. The previous
 * connection is returned first, so a sampler holds at most one connection.
 */
#include "redisagent/sampleloop.h"

#include <memory>
#include <optional>

namespace pd::redisagent {

namespace {

void GiveBack(std::unique_ptr<redis::Conn>& conn) {
  if (conn) (void)conn->Close().ok();
  conn.reset();
}

}  // namespace

void SampleEachTick(Chan<Tick>& ticks, redis::Pool& pool,
                    const std::function<bool(redis::Conn&, Tick)>& cycle) {
  std::unique_ptr<redis::Conn> conn;
  while (std::optional<Tick> tick = ticks.recv()) {
    GiveBack(conn);
    conn = pool.Get();
    if (!cycle(*conn, *tick)) break;
  }
  GiveBack(conn);
}

}  // namespace pd::redisagent
