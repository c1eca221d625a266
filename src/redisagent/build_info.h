// What the build fixes in the pd-redis-metrics executable: its one-line build description and the
// licence and attributions notice printed by --license, whose component terms are taken from the
// Debian packages' own copyright files when the build is configured.
#pragma once

#include <string_view>

namespace pd::build_info {

// Build date and time (UTC), toolchain, target platform and source revision, the revision last.
const char* BuildVersion();
std::string_view LicenseNotice();

}  // namespace pd::build_info
