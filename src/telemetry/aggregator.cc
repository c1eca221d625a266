#include "telemetry/aggregator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "log/log.h"
#include "telemetry/aggregator_codec.h"

namespace pd::aggregator {

namespace {

using telemetry::Observation;
using telemetry::Sample;
using SteadyClock = std::chrono::steady_clock;

// Counts one write of `data` and records its failure. `short_error` words a short write.
template <class ShortError>
bool CountedWrite(Client& client, Counters& counters, std::string_view data,
                  ShortError short_error) {
  auto sent = client.Write(data);
  counters.bytes += data.size();
  counters.writes += 1;
  if (sent && *sent == data.size()) return true;
  counters.last_err = sent ? pd::Error(short_error(*sent), ErrorKind::kNetwork) : sent.error();
  counters.write_errors += 1;
  return false;
}

// Lines into datagrams: one datagram as soon as the lines reach 508 bytes, the rest of a sample in
// one more.
class TextWriter {
 public:
  explicit TextWriter(Client& client) : client_(client) { buf_.reserve(kTextBufferCapacity); }

  void SendSample(const Sample& sample) {
    for (const Observation& o : telemetry::GetObservations(sample)) {
      AppendTextLine(buf_, o);
      counters.metrics += 1;
      if (buf_.size() >= kDatagramLimit) {
        Write();
      } else {
        buf_.push_back('\n');
      }
    }
    if (!buf_.empty()) Write();
  }

  Counters counters;

 private:
  void Write() {
    CountedWrite(client_, counters, buf_, [&](std::size_t sent) {
      return fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes",
                         buf_.size(), sent);
    });
    buf_.clear();
  }

  Client& client_;
  std::string buf_;
};

// Observations into binary messages of at most `limit` bytes, one write each; or, when batching,
// kept until Flush sends all of them in one go (the stream client: the bytes on the wire are the
// same, in fewer calls).
class BinaryWriter {
 public:
  BinaryWriter(Client& client, std::size_t limit, bool batching = false)
      : client_(client), buf_(limit), batching_(batching) {}

  void SendSample(const Sample& sample) {
    batch_.Assign(sample);
    for (std::size_t next = 0; next < batch_.size();) {
      std::size_t n = EncodeObservationsBinbuf(batch_, next, buf_);
      if (n == 0) {
        // A name too long for its length byte, or an unknown kind: refuse that one observation.
        if (Status why = batch_.CheckEncodable(next); !why) {
          counters.last_err = why.error();
          next += 1;
          continue;
        }
        counters.last_err = pd::Error("encodeObservationsBinbuf returned 0");
        return;
      }
      WriteMessage(n);
      next += n;
    }
  }

  // Sends the messages kept since the last Flush. Each is counted as its own write; after one
  // fails, the rest go one by one, as they would have without batching (the client reconnects).
  void Flush() {
    if (held_.empty()) return;
    std::vector<std::string_view> views;
    views.reserve(held_.size());
    for (const Held& h : held_) views.push_back(std::string_view(held_bytes_).substr(h.at, h.size));
    Client::BatchResult r = client_.WriteBatch(views);
    for (std::size_t i = 0; i < held_.size(); i++) {
      if (i < r.whole) {
        counters.metrics += held_[i].entries;
        counters.bytes += held_[i].size;
        counters.writes += 1;
      } else if (i == r.whole) {
        counters.metrics += held_[i].entries;
        counters.bytes += held_[i].size;
        counters.writes += 1;
        counters.write_errors += 1;
        counters.last_err =
            r.err ? *r.err : pd::Error(ShortWrite(held_[i].entries, held_[i].size, r.sent));
        client_.Reset();
      } else {
        WriteOne(held_[i].entries, views[i]);
      }
    }
    held_.clear();
    held_bytes_.clear();
  }

  std::size_t HeldBytes() const { return held_bytes_.size(); }

  Counters counters;

 private:
  struct Held {
    std::size_t at = 0;  // in held_bytes_
    std::size_t size = 0;
    std::size_t entries = 0;
  };

  static std::string ShortWrite(std::size_t entries, std::size_t size, std::size_t sent) {
    return fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes", entries,
                       size, sent);
  }

  void WriteMessage(std::size_t entries) {
    if (batching_) {
      held_.push_back({held_bytes_.size(), buf_.size(), entries});
      held_bytes_.append(buf_.view());
      return;
    }
    WriteOne(entries, buf_.view());
  }

  void WriteOne(std::size_t entries, std::string_view message) {
    counters.metrics += entries;
    bool ok = CountedWrite(client_, counters, message, [&](std::size_t sent) {
      return ShortWrite(entries, message.size(), sent);
    });
    if (!ok) client_.Reset();
  }

  Client& client_;
  ObservationBatch batch_;  // the sample being sent, flattened for the encoder
  Binbuf buf_;
  const bool batching_;
  std::vector<Held> held_;  // messages waiting for Flush, their bytes back to back below
  std::string held_bytes_;
};

// Receives samples until the queue is closed and drained. `report` runs every period; `pace`
// runs at the deadlines `next_pace` gives (none: no pacing deadline).
struct LoopHooks {
  std::function<void(Sample)> on_sample;
  std::function<void()> report;
  std::function<std::optional<SteadyClock::time_point>()> next_pace;
  std::function<void()> pace;
};

void ReceiveLoop(Chan<Sample>& samples, std::chrono::milliseconds period, const LoopHooks& hooks) {
  auto next_report = SteadyClock::now() + period;
  for (;;) {
    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> pace_at;
    if (hooks.next_pace) pace_at = hooks.next_pace();
    if (pace_at && now >= *pace_at) hooks.pace();
    if (now >= next_report) {
      hooks.report();
      next_report = std::max(next_report + period, now + std::chrono::milliseconds(1));
    }
    if (hooks.next_pace) pace_at = hooks.next_pace();
    auto deadline = pace_at ? std::min(*pace_at, next_report) : next_report;
    std::optional<Sample> sample;
    if (Select().Recv(samples, &sample).Until(deadline).Wait() != 0) continue;
    if (!sample) return;
    hooks.on_sample(std::move(*sample));
  }
}

template <class Writer>
void Report(Writer& w, std::string_view prefix, Client& client, bool exiting) {
  log::Printf("{}", w.counters.ReportLine(prefix, client.Addr(), exiting));
  w.counters = Counters{};
}

// What a sender that batches holds at most before it writes (a message may take it past this).
constexpr std::size_t kBatchBytes = 64 << 10;

// The loop of a sender that writes every sample as soon as it arrives (no pacing), with its
// periodic and final report lines. A writer with Flush also takes the samples already queued
// behind the one that woke it (those of one tick come together) and sends them in one go.
template <class Writer>
void SendEachSample(Writer& writer, std::string_view prefix, Client& client,
                    const SenderOptions& opts, Chan<Sample>& samples) {
  const std::string metric = SenderMetricName(opts.agent_name);
  ReceiveLoop(samples, opts.report_period,
              {.on_sample =
                   [&](Sample s) {
                     AddSenderMetric(s, metric);
                     writer.SendSample(s);
                     if constexpr (requires { writer.Flush(); }) {
                       while (std::optional<Sample> more = samples.try_recv()) {
                         AddSenderMetric(*more, metric);
                         writer.SendSample(*more);
                         // A backlog (the aggregator was away) goes in batches of about a socket
                         // buffer: neither a batch nor the memory kept for the next grows with
                         // the queue.
                         if (writer.HeldBytes() >= kBatchBytes) writer.Flush();
                       }
                       writer.Flush();
                     }
                   },
               .report = [&] { Report(writer, prefix, client, false); },
               .next_pace = nullptr,
               .pace = nullptr});
  Report(writer, prefix, client, true);
}

void SendStream(Client& client, const SenderOptions& opts, Chan<Sample>& samples) {
  BinaryWriter writer(client, kStreamMessageLimit, /*batching=*/true);
  SendEachSample(writer, "sendGobsToAggregatorStream", client, opts, samples);
}

// The pacing ticker's grid: every 29 ms from a random phase, ticking only while samples wait.
class PaceGrid {
 public:
  PaceGrid() {
    std::mt19937_64 rng(crypto::RandomUint64());
    auto offset = std::uniform_int_distribution<int64_t>(0, PacketPacer::kStep.count() * 1000 - 1);
    origin_ = SteadyClock::now() + std::chrono::microseconds(offset(rng));
    next_ = origin_ + PacketPacer::kStep;
  }
  // The first grid point after the last tick that is not already in the past by a whole step.
  SteadyClock::time_point Next() {
    auto now = SteadyClock::now();
    if (next_ + PacketPacer::kStep <= now) {
      auto steps = (now - origin_) / PacketPacer::kStep + 1;
      next_ = origin_ + steps * PacketPacer::kStep;
    }
    return next_;
  }
  void Fired() { next_ += PacketPacer::kStep; }

 private:
  SteadyClock::time_point origin_;
  SteadyClock::time_point next_;
};

void SendPackets(Client& client, const SenderOptions& opts, Chan<Sample>& samples) {
  constexpr std::string_view kPrefix = "sendGobsToAggregatorPacket";
  BinaryWriter writer(client, kDatagramLimit);
  PacketPacer pacer([&](Sample& s) { writer.SendSample(s); });
  PaceGrid grid;
  const std::string metric = SenderMetricName(opts.agent_name);
  ReceiveLoop(samples, opts.report_period,
              {.on_sample =
                   [&](Sample s) {
                     AddSenderMetric(s, metric);
                     pacer.OnSample(std::move(s), opts.wall_clock());
                   },
               .report = [&] { Report(writer, kPrefix, client, false); },
               .next_pace = [&]() -> std::optional<SteadyClock::time_point> {
                 if (!pacer.HasPending()) return std::nullopt;
                 return grid.Next();
               },
               .pace =
                   [&] {
                     grid.Fired();
                     pacer.OnPaceTick(opts.wall_clock());
                   }});
  pacer.Flush();
  Report(writer, kPrefix, client, true);
}

std::chrono::nanoseconds IntoSecond(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  return since - std::chrono::floor<std::chrono::seconds>(since);
}

// Ends the check-in on every way out; while an exception unwinds, a failing Exit must not
// replace it.
class CheckinGuard {
 public:
  explicit CheckinGuard(const StartCheckin& start)
      : state_(start ? start(std::string(kCheckinName)) : nullptr),
        exceptions_(std::uncaught_exceptions()) {}
  CheckinGuard(const CheckinGuard&) = delete;
  CheckinGuard& operator=(const CheckinGuard&) = delete;
  ~CheckinGuard() noexcept(false) {
    if (!state_) return;
    if (std::uncaught_exceptions() <= exceptions_) {
      state_->Exit();
      return;
    }
    try {
      state_->Exit();
    } catch (...) {  // NOLINT: the exception already unwinding is the one that matters
    }
  }

 private:
  std::shared_ptr<CheckinState> state_;
  int exceptions_;
};

Status Probe(const std::string& addr) {
  auto client = NewClient("auto", addr);
  if (!client) return client.error();
  auto sent = (*client)->Write("");
  (*client)->Close();
  if (!sent) return sent.error();
  return {};
}

// Runs the chosen sender on `addr` until the queue closes. False when the address cannot carry
// the chosen protocol (text over a Unix socket), so the walk goes on.
bool RunOnAddress(const std::string& addr, const WalkOptions& walk, const SenderOptions& opts,
                  Chan<Sample>& samples) {
  auto client = NewClient("auto", addr);
  if (!client) log::Fatalln("unable to create client for", addr, ":", client.error());
  if (!walk.binary && !(*client)->IsPacketOriented()) {
    log::Printf("plain over unix socket not yet supported");
    (*client)->Close();
    return false;
  }
  log::Printf("Using aggregator URI {}", addr);
  if (walk.binary) {
    SendGobsToAggregator(**client, opts, samples);
  } else if (Status st = SendToAggregator(**client, opts, samples); !st) {
    throw Panic("text sender refused a packet client: " + st.error().message());
  }
  (*client)->Close();
  return true;
}

}  // namespace

std::string SenderMetricName(std::string_view agent_name) {
  if (agent_name.empty()) return "";
  return fmt::format("agents.{}.metrics_sent.count",
                     telemetry::ScrubMetricNameComponent(agent_name));
}

void AddSenderMetric(Sample& sample, const std::string& metric_name) {
  if (sample.Points.empty() || metric_name.empty()) return;
  auto before = static_cast<double>(sample.Points.size());
  sample.Points[metric_name] = telemetry::Specimen{metric_name, before, telemetry::kCount};
}

std::string Counters::ReportLine(std::string_view prefix, std::string_view addr,
                                 bool exiting) const {
  return fmt::format(
      "{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})",
      prefix, addr, exiting ? " (exiting)" : "", metrics, bytes, writes, write_errors,
      last_err ? last_err->message() : "<nil>");
}

Status SendToAggregator(Client& client, const SenderOptions& opts, Chan<Sample>& samples) {
  if (!client.IsPacketOriented()) return pd::Error("plain over unix socket not yet supported");
  TextWriter writer(client);
  SendEachSample(writer, "SendToAggregator", client, opts, samples);
  return {};
}

void SendGobsToAggregator(Client& client, const SenderOptions& opts, Chan<Sample>& samples) {
  if (client.IsPacketOriented()) {
    SendPackets(client, opts, samples);
  } else {
    SendStream(client, opts, samples);
  }
}

void PacketPacer::OnSample(Sample sample, std::chrono::system_clock::time_point now) {
  if (sample.Timestamp < ts::FromTime(now)) {
    send_(sample);
    return;
  }
  if (IntoSecond(now) < kWindow) {
    obs_added_ += sample.Points.size();
    pending_.push_back(std::move(sample));
    return;
  }
  Flush();
  if (obs_added_ != 0) {
    obs_per_cycle_ = (static_cast<double>(obs_added_) + 14 * obs_per_cycle_) / 15;
    obs_added_ = 0;
  }
  send_(sample);
}

void PacketPacer::OnPaceTick(std::chrono::system_clock::time_point now) {
  auto into = IntoSecond(now);
  if (into <= kStep) return;
  if (into > kWindow) {
    Flush();
  } else {
    Step(into - kStep);
  }
}

void PacketPacer::Flush() {
  if (pending_.empty()) return;
  for (Sample& s : pending_) send_(s);
  pending_.clear();
  obs_sent_ = 0;
}

void PacketPacer::Step(std::chrono::nanoseconds elapsed) {
  if (pending_.empty()) return;
  double target = std::chrono::duration<double>(elapsed) / kWindow * obs_per_cycle_;
  auto behind = static_cast<int64_t>(std::trunc(target - static_cast<double>(obs_sent_)));
  int64_t burst = (static_cast<int64_t>(std::trunc(3 * obs_per_cycle_)) + 25) / 50;
  int64_t limit = static_cast<int64_t>(obs_sent_) + std::min(behind, burst);
  while (!pending_.empty()) {
    Sample s = std::move(pending_.front());
    pending_.pop_front();
    obs_sent_ += s.Points.size();
    send_(s);
    if (static_cast<int64_t>(obs_sent_) >= limit) break;
  }
}

void RunSender(const WalkOptions& walk, const SenderOptions& opts, Chan<Sample>& samples,
               Chan<int>& exited, const StartCheckin& start_checkin) {
  CheckinGuard checkin(start_checkin);
  const auto start = SteadyClock::now();
  for (const std::string& addr : walk.uris) {
    for (;;) {
      Status probe = Probe(addr);
      if (probe) {
        if (!RunOnAddress(addr, walk, opts, samples)) break;
        exited.send(1);
        return;
      }
      if (SteadyClock::now() - start > walk.budget) {
        log::Printf("Ignoring aggregator URI {}: {}", addr, probe.error());
        break;
      }
      std::this_thread::sleep_for(walk.retry_delay);
    }
  }
  log::Fatalf("No valid aggregator URIs");
}

}  // namespace pd::aggregator
