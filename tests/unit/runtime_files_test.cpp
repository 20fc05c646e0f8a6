#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

TEST(RuntimePins, RefusesEveryOtherList) {
  std::string three = A + "  adb.exe\n" + A + "  AdbWinApi.dll\n" + A + "  AdbWinUsbApi.dll\n";
  struct {
    const char *what;
    std::string text;
  } bad[] = {
    {"a name missing", three},
    {"a name twice", three + A + "  adb.exe\n"},
    {"an unknown name", three + A + "  7z.dll\n"},
    {"a name in another case", three + A + "  7Z.exe\n"},
    {"a name with a CR", three + A + "  7z.exe\r\n"},
    {"a fifth line", list("  ") + A + "  7z.exe\n"},
    {"an empty line", three + "\n" + A + "  7z.exe\n"},
    {"a hash one digit short", three + A.substr(1) + "  7z.exe\n"},
    {"a hash one digit long", three + A + "a  7z.exe\n"},
    {"a non-hex digit", three + A.substr(1) + "g  7z.exe\n"},
    {"one blank", three + A + " 7z.exe\n"},
    {"three blanks", three + A + "   7z.exe\n"},
    {"a tab", three + A + "\t 7z.exe\n"},
    {"no name", three + A + "  \n"},
    {"a blank before the hash", three + " " + A + "  7z.exe\n"},
    {"a lone line feed", "\n"},
  };
  for (const auto &c : bad) {
    unsigned char pins[RUNTIME_FILE_COUNT][SHA256_SIZE];
    int pinned = 1;
    EXPECT_FALSE(parse_runtime_pins(c.text.c_str(), pins, &pinned)) << c.what;
  }
}

}  // namespace
