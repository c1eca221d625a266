/*
 * Pins IDFromString to fixed 64-bit results for the empty string and an agent name.
 */
#include "telemetry/ident.h"

#include <gtest/gtest.h>

namespace pd::ident {
namespace {

TEST(IDFromString, FirstEightBytesOfMd5BigEndian) {
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204u);
  EXPECT_EQ(IDFromString("pd-redis-metrics"), 3792933890820397815u);
}

}  // namespace
}  // namespace pd::ident
