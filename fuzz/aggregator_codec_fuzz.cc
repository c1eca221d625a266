// subsystem: telemetry
// Feeds arbitrary bytes to the aggregator stand-in's readers (binary messages, text lines) and
// sends what they accept back through the sender's binary encoder: every message decoded must
// encode and decode again to the same observations, in datagram-sized messages, without the
// encoder's block copies ever leaving their buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "telemetry/aggregator_codec.h"

namespace {

using pd::telemetry::Observation;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Encodes `obs` into datagram-sized messages and checks they decode to the same observations.
void RoundTrip(const std::vector<Observation>& obs) {
  if (obs.empty()) return;
  pd::aggregator::ObservationBatch batch;
  batch.Assign(obs);
  pd::aggregator::Binbuf buf(pd::aggregator::kDatagramLimit);
  std::size_t next = 0;
  while (next < obs.size()) {
    std::size_t n = pd::aggregator::EncodeObservationsBinbuf(batch, next, buf);
    if (n == 0) std::abort();  // decoded entries always fit an empty datagram and are encodable
    auto again = pd::aggregator::DecodeBinaryMessage(buf.view());
    if (!again || again->size() != n) std::abort();
    for (std::size_t i = 0; i < n; ++i) {
      const Observation& a = obs[next + i];
      const Observation& b = (*again)[i];
      if (a.Name != b.Name || a.Type != b.Type || !SameBits(a.Value, b.Value) ||
          b.Host != obs[0].Host || b.Timestamp != obs[0].Timestamp) {
        std::abort();
      }
    }
    next += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)pd::aggregator::LooksBinary(input);
  if (auto decoded = pd::aggregator::DecodeBinaryMessage(input)) RoundTrip(*decoded);
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    (void)pd::aggregator::ParseTextLine(input.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
