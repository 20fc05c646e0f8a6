#include <gtest/gtest.h>

#include "build_settings.h"
#include "provisioning/update_signers.h"

namespace {

// The unit tests are built with VTR_UPDATE_SIGNERS
// "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF;
// f00df00d...f00d" (tests/CMakeLists.txt): both cases of hex digits.
TEST(SignerPins, ReachTheBuildAsBytesInEitherCase) {
  ASSERT_EQ(UPDATE_SIGNER_COUNT, 2);
  for (int i = 0; i < SHA256_SIZE; ++i) {
    EXPECT_EQ(UPDATE_SIGNER_PINS[0][i], (i % 16) * 0x11) << i;
    EXPECT_EQ(UPDATE_SIGNER_PINS[1][i], i % 2 ? 0x0d : 0xf0) << i;
  }
}

TEST(OfferedVersion, OnlyAStrictlyGreaterVersionIsNewer) {
  struct {
    unsigned short offered[4];
    const char *now;
    bool newer;
  } cases[] = {
    {{2025, 12, 1, 0}, "2025.12.01", false},  // the same build
    {{2025, 12, 1, 1}, "2025.12.01", true},   // the fourth part counts
    {{2025, 12, 2, 0}, "2025.12.01", true},
    {{2025, 11, 30, 0}, "2025.12.01", false},
    {{2026, 1, 1, 0}, "2025.12.01", true},
    {{2024, 12, 31, 9}, "2025.12.01", false},
    // Each part is a number: 12 is above 9, whatever the digits' order.
    {{2025, 12, 1, 0}, "2025.09.30", true},
    {{2025, 9, 30, 0}, "2025.12.01", false},
    {{0, 0, 0, 0}, "2025.12.01", false},
    {{65535, 65535, 65535, 65535}, "2025.12.01", true},
    // A version of this build that cannot be read makes nothing newer.
    {{65535, 0, 0, 0}, "2025.12.1", false},
    {{65535, 0, 0, 0}, "2025.12.01x", false},
    {{65535, 0, 0, 0}, "2025-12-01", false},
    {{65535, 0, 0, 0}, "", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(version_is_newer(c.offered, c.now) != 0, c.newer)
        << c.offered[0] << "." << c.offered[1] << "." << c.offered[2] << "." << c.offered[3] << " vs " << c.now;
}

}  // namespace
