// The intake of query samples from the sniffer: reads the sample stream of one sniffer connection
// and queues each sample for the forwarder (forwarder.h) on `querySamplesToSend`.
//
// Runs as the sniffer link's callback, one intake per connection; intakes never overlap because the
// link waits for one to return before starting the next. Reports into the check-in task
// "collectQuerySamples" by name.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/gob.h"
#include "framework/samplesettings.h"
#include "net/query_sample.h"
#include "queryagent/link.h"

namespace pd::metricagent {

using QuerySampleRef = std::shared_ptr<apiclient::QuerySample>;
using QuerySampleCh = Chan<QuerySampleRef>;

// The capacity of `querySamplesToSend`.
inline constexpr std::size_t kQuerySamplesCapacity = 256;
// The process-wide `querySamplesToSend` queue.
std::unique_ptr<QuerySampleCh> NewQuerySamplesCh();
// What all samples the intake handed out and that are still queued may weigh together, in bytes
// of their texts and other values. A sniffer may send samples of up to a message's size (16 MiB),
// and the queue's count alone would let 256 of them stay. A bundle taken off the queue for
// sending no longer counts, so the peak is about twice this, plus the bundle's encoding.
inline constexpr std::size_t kQuerySamplesBudgetBytes = 8 << 20;

// Receives every sample the intake lets through, before it is queued.
using SampleCallback = std::function<void(const QuerySampleRef& sample)>;

// Reads samples from the connection until the stream ends or breaks, then returns; the bytes are
// read as the samples need them, never past the value being decoded. A broken stream (garbage,
// oversized lengths or counts, a cut value, an end of data) ends the intake with the warning
// "error reading sample: <error>". While sampling is blocked every sample is dropped. Otherwise
// each goes to `callback` (when given) and then to `queue`: without waiting when `blocking` is
// false (a full queue loses the sample: "collectQuerySamples: cannot queue sample" at the first
// loss of a run, and "collectQuerySamples: queued sample successfully after discarding <n>" once
// one gets through again), waiting for room when it is true. Without waiting, a sample is also lost
// in the same way when it would take the samples still held past kQuerySamplesBudgetBytes.
void CollectQuerySamples(const common::Conn& conn, QuerySampleCh& queue, bool blocking,
                         const SampleCallback& callback, const QuerySampleSettings& settings);
// The same from any byte source.
void CollectQuerySamples(gob::Source& source, QuerySampleCh& queue, bool blocking,
                         const SampleCallback& callback, const QuerySampleSettings& settings);

}  // namespace pd::metricagent
