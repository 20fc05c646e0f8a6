// Putting a file in place and the folder calls, on the host's own file
// system: names that are no ASCII reach the system as they are, and a file is
// put in place whole or not at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "own_image.h"
#include "platform/files.h"
#include "platform/host.h"
#include "provisioning/authenticode.h"
#include "provisioning/sha256.h"

namespace fs = std::filesystem;

namespace {

// A folder of its own under the current one, with a name that no ANSI code
// page holds whole, emptied before and after. Each test has its own: CTest
// runs them at once, each in a process of its own.
class FilesTest : public ::testing::Test {
protected:
  const std::string folder =
      std::string("files_test ") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
      " 卡槽 100%";
  void SetUp() override {
    fs::remove_all(fs::u8path(folder));
    ASSERT_TRUE(make_folder(folder.c_str()));
  }
  void TearDown() override { fs::remove_all(fs::u8path(folder)); }

  std::string at(const char *name) const {
    std::string path = folder + (THIS_HOST == HOST_WINDOWS ? "\\" : "/") + name;
    return path;
  }
  // Through the file system's own path type, which is UTF-16 on Windows.
  void write(const std::string &path, const std::string &data) const {
    std::ofstream f(fs::u8path(path), std::ios::binary);
    ASSERT_TRUE(f) << path;
    f << data;
  }
  // The file's bytes, or "(none)" when it cannot be opened.
  std::string read(const std::string &path) const {
    std::ifstream f(fs::u8path(path), std::ios::binary);
    if (!f)
      return "(none)";
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
};

TEST_F(FilesTest, FolderCallsTakeTheNameAsItIs) {
  EXPECT_TRUE(path_exists(folder.c_str()));
  EXPECT_TRUE(is_folder(folder.c_str()));
  EXPECT_TRUE(fs::is_directory(fs::u8path(folder)));
  std::string inner = at("子文件夹");
  EXPECT_FALSE(path_exists(inner.c_str()));
  EXPECT_TRUE(make_folder(inner.c_str()));
  EXPECT_TRUE(fs::is_directory(fs::u8path(inner)));
  EXPECT_FALSE(make_folder(inner.c_str()));
  std::string file = at("adb.exe");
  write(file, "x");
  EXPECT_TRUE(path_exists(file.c_str()));
  EXPECT_FALSE(is_folder(file.c_str()));
}

TEST_F(FilesTest, AFileIsPutInPlaceWholeOrNotAtAll) {
  std::string from = at("adb.exe.tmp"), to = at("adb.exe");
  struct {
    const char *what;
    const char *before;  // at `to`, or null for nothing
    int from_exists;
    int ok;
    const char *after;
  } cases[] = {
      {"a new name", nullptr, 1, 1, "new"},
      {"over an older file", "old", 1, 1, "new"},
      {"from nothing", "old", 0, 0, "old"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(fs::u8path(to));
    if (c.before)
      write(to, c.before);
    if (c.from_exists)
      write(from, "new");
    int held = -1;
    EXPECT_EQ(replace_file(from.c_str(), to.c_str(), &held), c.ok);
    EXPECT_EQ(held, 0);
    EXPECT_EQ(read(to), c.after);
    EXPECT_FALSE(path_exists(from.c_str()));
  }
}

// The core opens and deletes files through the platform layer alone; a
// narrow C-runtime call would read this folder's name in the ANSI code page
// and find nothing.
TEST_F(FilesTest, TheCoresOwnReadsWritesAndDeletesTakeTheNameAsItIs) {
  std::string file = at("written.tmp");
  FILE *f = open_file(file.c_str(), "wb");
  ASSERT_TRUE(f != nullptr);
  fputs("written", f);
  fclose(f);
  EXPECT_EQ(read(file), "written");
  EXPECT_TRUE(remove_file(file.c_str()));
  EXPECT_FALSE(remove_file(file.c_str()));
  EXPECT_EQ(read(file), "(none)");

  bytes image = own_image();
  ASSERT_FALSE(image.empty());
  std::string program = at("卡槽.exe");
  write(program, std::string(image.begin(), image.end()));
  EXPECT_TRUE(file_is_complete_image(THIS_HOST, program.c_str()));
  // The digest of an offered build is read from its file the same way; only
  // a PE has one.
  unsigned char digest[SHA256_SIZE];
  EXPECT_EQ(file_authenticode_digest(program.c_str(), digest), THIS_HOST == HOST_WINDOWS);
  // A runtime file's pin is held to its whole file, read in many pieces.
  unsigned char whole[SHA256_SIZE];
  sha256_of(image.data(), image.size(), whole);
  memset(digest, 0, sizeof digest);
  ASSERT_TRUE(file_sha256(program.c_str(), digest));
  EXPECT_EQ(memcmp(digest, whole, SHA256_SIZE), 0);
  EXPECT_FALSE(file_sha256(at("none.exe").c_str(), digest));
}

TEST_F(FilesTest, AFileFromAnotherFileSystemIsCopiedBesideFirst) {
  struct stat here, shm;
  if (THIS_HOST == HOST_WINDOWS || stat(".", &here) != 0 || stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no second file system";
  std::string from = "/dev/shm/vtr_files_test_" + std::to_string(here.st_ino) + ".tmp";
  std::string to = at("vtr.exe");
  write(from, "new build");
  write(to, "old build");
  EXPECT_TRUE(replace_file(from.c_str(), to.c_str()));
  EXPECT_EQ(read(to), "new build");
  EXPECT_FALSE(path_exists(from.c_str()));
  EXPECT_FALSE(path_exists((to + ".new").c_str()));
  struct stat st;
  ASSERT_EQ(stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  remove(from.c_str());
}

}  // namespace
