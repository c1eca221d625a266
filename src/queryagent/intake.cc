#include "queryagent/intake.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "log/log.h"
#include "sched/checkin.h"

namespace pd::metricagent {

namespace {

constexpr char kTask[] = "collectQuerySamples";

void SetStatus(const char* status) { checkin::Update(kTask, status, ""); }

// The bytes of the samples handed out and not yet destroyed.
std::atomic<std::size_t> held_bytes{0};

std::size_t ValueBytes(const gob::Value& v) {
  std::size_t n = sizeof v;
  if (const auto* s = v.As<std::string>()) n += s->size();
  if (const auto* b = v.As<gob::Bytes>()) n += b->data.size();
  if (const auto* l = v.As<gob::List>()) {
    for (const gob::Value& e : *l) n += ValueBytes(e);
  }
  if (const auto* m = v.As<gob::Map>()) {
    for (const gob::MapEntry& e : *m) n += ValueBytes(e.key) + ValueBytes(e.value);
  }
  if (const auto* r = v.As<gob::Record>()) {
    n += r->type_name.size();
    for (const gob::RecordField& f : r->fields) n += f.name.size() + ValueBytes(f.value);
  }
  return n;
}

// Roughly what a sample weighs in memory: the record and every text and value it holds.
std::size_t SampleBytes(const apiclient::QuerySample& s) {
  std::size_t n = sizeof s + s.Database.size() + s.User.size() + s.Origin.size() +
                  s.ApplicationName.size() + s.Text.size() + s.SampleError.size() +
                  s.ConnectionId.size() + s.TextEmptyReason.size();
  if (s.Plan) n += ValueBytes(*s.Plan);
  for (const apiclient::RuleResult& r : s.FailedRules)
    n += sizeof r + r.Id.size() + r.Message.size();
  if (s.ExplainError) n += s.ExplainError->CodeStr.size() + s.ExplainError->Message.size();
  for (const auto& [key, value] : s.Internal) n += key.size() + value.size() + 64;
  return n;
}

// The sample as a reference that counts its bytes as held for as long as it lives.
QuerySampleRef Hold(apiclient::QuerySample&& sample) {
  const std::size_t bytes = SampleBytes(sample);
  // Counted once the copy exists: a failed allocation then counts nothing, and a failure to make
  // the reference calls the deleter, which takes the bytes back.
  auto owned = std::make_unique<apiclient::QuerySample>(std::move(sample));
  held_bytes += bytes;
  return QuerySampleRef(owned.release(), [bytes](apiclient::QuerySample* s) {
    held_bytes -= bytes;
    delete s;
  });
}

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
    QuerySampleRef sample = Hold(std::move(*read));
    if (callback) callback(sample);
    if (blocking) {
      if (!queue.send(std::move(sample))) break;  // closed: the agent is shutting down
      SetStatus("OK");
    } else if (held_bytes <= kQuerySamplesBudgetBytes && queue.try_send(std::move(sample))) {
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
