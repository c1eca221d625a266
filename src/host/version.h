// Release versions of the form major.minor.patch, as the kernel release and similar texts carry
// them. The network-namespace support decides from the kernel release whether namespaces exist.
// Values are immutable; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pd::version {

class Version {
 public:
  // "4.15.0".
  std::string String() const;
  // The three numbers zero-padded to `width` digits (4 when absent or below 1): 0004.0015.0000.
  std::string Padded(std::optional<int> width = std::nullopt) const;
  // 1, -1 or 0 as this version is above, below or equal to `other`.
  int Compare(const Version& other) const;

 private:
  friend Result<Version> NewGeneric(std::string_view text);
  Version(int major, int minor, int patch) : major_(major), minor_(minor), patch_(patch) {}
  int major_;
  int minor_;
  int patch_;
};

// Reads the leading digits and dots of `text`: "4.15.0-91-generic" gives 4.15.0, "5.4" gives 5.4.0.
// Each of the first three numbers must lie in 0..9999; otherwise (and for an empty text) the error
// "invalid version string '<leading part>'".
Result<Version> NewGeneric(std::string_view text);

}  // namespace pd::version
