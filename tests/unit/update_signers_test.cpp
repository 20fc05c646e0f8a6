#include <gtest/gtest.h>

#include <string>

#include "pin_lists.h"
#include "provisioning/update_signers.h"

namespace {

const std::string KEY_A = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
const std::string KEY_B = "f00df00df00df00df00df00df00df00df00df00df00df00df00df00df00df00d";

TEST(SignerPins, ReadsEachPinAsItsBytesInEitherCase) {
  unsigned char pins[MAX_SIGNER_PINS][SIGNER_PIN_SIZE];
  size_t count = 99;
  ASSERT_TRUE(parse_signer_pins((KEY_A + ";" + KEY_B).c_str(), pins, MAX_SIGNER_PINS, &count));
  ASSERT_EQ(count, 2u);
  for (int i = 0; i < SIGNER_PIN_SIZE; ++i) {
    EXPECT_EQ(pins[0][i], (i % 16) * 0x11) << i;
    EXPECT_EQ(pins[1][i], i % 2 ? 0x0d : 0xf0) << i;
  }
  ASSERT_TRUE(parse_signer_pins("", pins, MAX_SIGNER_PINS, &count));
  EXPECT_EQ(count, 0u);
}

TEST(SignerPins, JudgesEveryListAsTheConfigureDoes) {
  const auto cases = pin_cases("signers");
  ASSERT_GT(cases.size(), 10u);
  unsigned char pins[MAX_SIGNER_PINS][SIGNER_PIN_SIZE];
  for (const auto &c : cases) {
    size_t count = 0;
    EXPECT_EQ(parse_signer_pins(c.text.c_str(), pins, MAX_SIGNER_PINS, &count), c.good) << c.what;
  }
}

TEST(SignerPins, RefusesMorePinsThanThereIsRoomFor) {
  unsigned char pins[2][SIGNER_PIN_SIZE];
  size_t count = 0;
  EXPECT_TRUE(parse_signer_pins((KEY_A + ";" + KEY_B).c_str(), pins, 2, &count));
  EXPECT_FALSE(parse_signer_pins((KEY_A + ";" + KEY_B + ";" + KEY_A).c_str(), pins, 2, &count));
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
