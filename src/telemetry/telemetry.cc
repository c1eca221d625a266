/*
 * Flattens a sample into one observation per named point, and reduces free text to a single
 * metric-name component.
 */
#include "telemetry/telemetry.h"

namespace pd::telemetry {

std::vector<Observation> GetObservations(const Sample& sample) {
  std::vector<Observation> out;
  out.reserve(sample.Points.size());
  // Iterating a std::map gives observations in ascending name order. The key is unused because
  // each specimen carries its own name.
  for (const auto& [name, spec] : sample.Points) {
    out.push_back(Observation{.Host = sample.Host,
                              .Name = spec.Name,
                              .Value = spec.Value,
                              .Type = spec.Type,
                              .Timestamp = sample.Timestamp,
                              .Rate = 0});
  }
  return out;
}

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace pd::telemetry
