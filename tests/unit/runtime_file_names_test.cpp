#include <gtest/gtest.h>


#include "provisioning/runtime_files.h"
#include "runtime_file_names_list.h"

// The names the program fetches, pins and numbers its messages by are those
// of the one list the scripts and the information page read.
TEST(RuntimeFileNames, TheProgramsTableIsTheOneListInItsOrder) {
  ASSERT_EQ(sizeof LISTED_RUNTIME_FILE_NAMES / sizeof *LISTED_RUNTIME_FILE_NAMES,
            static_cast<size_t>(RUNTIME_FILE_COUNT));
  for (int i = 0; i < RUNTIME_FILE_COUNT; ++i)
    EXPECT_STREQ(RUNTIME_FILE_NAMES[i], LISTED_RUNTIME_FILE_NAMES[i]) << "name " << i + 1;
}
