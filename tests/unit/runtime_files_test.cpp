#include <gtest/gtest.h>

#include "build_settings.h"
#include "provisioning/runtime_files.h"

namespace {

// The unit tests are built pinned to tests/fixtures/unit-runtime-files.sha256:
// its lines in another order than the names', text and binary mode mixed, the
// digest of 7z.exe with both cases of hex digits, no final line feed.
TEST(RuntimePins, ReachTheBuildAsBytesByNameWhateverTheirLine) {
  ASSERT_EQ(RUNTIME_FILES_PINNED, 1);
  ASSERT_STREQ(RUNTIME_FILE_NAMES[0], "adb.exe");
  ASSERT_STREQ(RUNTIME_FILE_NAMES[3], "7z.exe");
  for (int file = 0; file < 3; ++file)
    for (int i = 0; i < SHA256_SIZE; ++i)
      EXPECT_EQ(RUNTIME_FILE_PINS[file][i], 0xaa) << RUNTIME_FILE_NAMES[file] << " " << i;
  for (int i = 0; i < SHA256_SIZE; ++i)
    EXPECT_EQ(RUNTIME_FILE_PINS[3][i], (i % 16) * 0x11) << i;
}

}  // namespace
