/*
 * Parses and compares major.minor.patch versions. NewGeneric keeps the leading run of digits and
 * dots, splits it on dots into at most three parts checked by ParsePart, and leaves absent parts
 * at zero, ignoring any fourth part. Compare orders two versions by their four-digit zero-padded
 * strings, which matches numeric order because every part is at most 9999.
 */
#include "host/version.h"

#include <fmt/format.h>

namespace pd::version {

namespace {

constexpr int kMaxPart = 9999;

// A decimal number of at most kMaxPart, digits only.
std::optional<int> ParsePart(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v never exceeds 99999 and cannot overflow int however long the
    // digit run is.
    if (v > kMaxPart) return std::nullopt;
  }
  return v;
}

}  // namespace

std::string Version::String() const { return fmt::format("{}.{}.{}", major_, minor_, patch_); }

std::string Version::Padded(std::optional<int> width) const {
  int w = width.value_or(4);
  if (w < 1) w = 4;
  return fmt::format("{:0{}}.{:0{}}.{:0{}}", major_, w, minor_, w, patch_, w);
}

int Version::Compare(const Version& other) const {
  int c = Padded(4).compare(other.Padded(4));
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

Result<Version> NewGeneric(std::string_view text) {
  size_t end = text.find_first_not_of("0123456789.");
  std::string_view lead = text.substr(0, end);
  int parts[3] = {0, 0, 0};
  std::string_view rest = lead;
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    auto part = ParsePart(rest.substr(0, dot));
    if (!part) return Error(fmt::format("invalid version string '{}'", lead), ErrorKind::kSyntax);
    parts[i] = *part;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return Version(parts[0], parts[1], parts[2]);
}

}  // namespace pd::version
