#include "queryagent/intake.h"

#include <cstdint>
#include <utility>

#include "log/log.h"
#include "sched/checkin.h"

namespace pd::metricagent {

namespace {

constexpr char kTask[] = "collectQuerySamples";

void SetStatus(const char* status) { checkin::Update(kTask, status, ""); }

}  // namespace

std::unique_ptr<QuerySampleCh> NewQuerySamplesCh() {
  return std::make_unique<QuerySampleCh>(kQuerySamplesCapacity);
}

void CollectQuerySamples(const common::Conn& conn, QuerySampleCh& queue, bool blocking,
                         const SampleCallback& callback, const QuerySampleSettings& settings) {
  gob::FdSource source(conn.fd());
  CollectQuerySamples(source, queue, blocking, callback, settings);
}

void CollectQuerySamples(gob::Source& source, QuerySampleCh& queue, bool blocking,
                         const SampleCallback& callback, const QuerySampleSettings& settings) {
  SetStatus("Started");
  gob::Decoder decoder(source);
  uint64_t discarded = 0;
  for (;;) {
    Result<apiclient::QuerySample> read = apiclient::ReadQuerySample(decoder);
    if (!read) {
      SetStatus("Error");
      log::Warnln("error reading sample:", read.error());
      break;
    }
    if (settings.SamplingBlocked()) {
      SetStatus("OK");
      continue;
    }
    auto sample = std::make_shared<apiclient::QuerySample>(std::move(*read));
    if (callback) callback(sample);
    if (blocking) {
      if (!queue.send(std::move(sample))) break;  // closed: the agent is shutting down
      SetStatus("OK");
    } else if (queue.try_send(std::move(sample))) {
      SetStatus("OK");
      if (discarded != 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", discarded);
        discarded = 0;
      }
    } else {
      SetStatus("Error");
      if (discarded == 0) log::Warnln("collectQuerySamples: cannot queue sample");
      ++discarded;
    }
  }
  SetStatus("Exited");
}

}  // namespace pd::metricagent
