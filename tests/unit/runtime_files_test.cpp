#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pin_lists.h"
#include "provisioning/runtime_files.h"

namespace {

const std::string A(64, 'a');
const std::string B = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

// A list in sha256sum's order of the four names, with `hashes` and `gap`.
std::string list(const std::string &gap, const std::string &end = "\n") {
  return A + gap + "adb.exe\n" + A + gap + "AdbWinApi.dll\n" + A + gap + "AdbWinUsbApi.dll\n" + B +
         gap + "7z.exe" + end;
}

TEST(RuntimePins, ReadsWhatSha256sumWrites) {
  struct {
    const char *what;
    std::string text;
  } good[] = {
    {"text mode", list("  ")},
    {"binary mode", list(" *")},
    {"no final line feed", list("  ", "")},
    {"any order, modes mixed",
     B + " *7z.exe\n" + A + "  AdbWinUsbApi.dll\n" + A + "  adb.exe\n" + A + " *AdbWinApi.dll\n"},
  };
  for (const auto &c : good) {
    unsigned char pins[RUNTIME_FILE_COUNT][SHA256_SIZE];
    memset(pins, 0, sizeof pins);
    int pinned = 0;
    ASSERT_TRUE(parse_runtime_pins(c.text.c_str(), pins, &pinned)) << c.what;
    EXPECT_EQ(pinned, 1) << c.what;
    EXPECT_EQ(pins[0][0], 0xaa) << c.what;
    // 7z.exe, by its name, whatever its line: B read byte for byte.
    EXPECT_EQ(pins[3][0], 0x00) << c.what;
    EXPECT_EQ(pins[3][5], 0x55) << c.what;
    EXPECT_EQ(pins[3][31], 0xff) << c.what;
  }
  unsigned char pins[RUNTIME_FILE_COUNT][SHA256_SIZE];
  int pinned = 1;
  EXPECT_TRUE(parse_runtime_pins("", pins, &pinned));
  EXPECT_EQ(pinned, 0);
}

TEST(RuntimePins, JudgesEveryListAsTheConfigureDoes) {
  const auto cases = pin_cases("runtime_files");
  ASSERT_GT(cases.size(), 10u);
  for (const auto &c : cases) {
    unsigned char pins[RUNTIME_FILE_COUNT][SHA256_SIZE];
    int pinned = -1;
    EXPECT_EQ(parse_runtime_pins(c.text.c_str(), pins, &pinned), c.good) << c.what;
    if (c.good) {
      EXPECT_EQ(pinned, 1) << c.what;
    }
  }
}

}  // namespace
