// The Windows swap on files that do not run: what is in place afterwards,
// and that a failed step leaves the program's file as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <windows.h>

#include "platform/self_replace.h"

namespace {

std::wstring wide(const std::string &utf8) {
  wchar_t buf[1024];
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, buf, 1024);
  return n > 0 ? std::wstring(buf) : std::wstring();
}

void write(const std::string &path, const std::string &data) {
  FILE *f = _wfopen(wide(path).c_str(), L"wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

// The file's bytes, or "(none)" when it cannot be opened.
std::string read(const std::string &path) {
  FILE *f = _wfopen(wide(path).c_str(), L"rb");
  if (!f)
    return "(none)";
  std::string data;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    data.append(buf, n);
  fclose(f);
  return data;
}

class Swap : public ::testing::Test {
protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    char utf8[3 * MAX_PATH];
    WideCharToMultiByte(CP_UTF8, 0, temp, -1, utf8, sizeof utf8, NULL, NULL);
    // A folder name that neither an ANSI code page nor cmd would keep.
    folder = std::string(utf8) + "vtr swap 用户 100% x%PATH%y " + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(wide(folder).c_str(), NULL));
    exe = folder + "\\卡槽.exe";
    installer = folder + "\\vtr_installer.tmp";
    aside = folder + "\\vtr_replaced.old";
    write(exe, "old build");
    // Named so that "??.exe" would match them.
    write(folder + "\\QQ.exe", "QQ");
    write(folder + "\\ab.exe", "ab");
  }

  void TearDown() override {
    for (const char *name : {"\\卡槽.exe", "\\vtr_installer.tmp", "\\vtr_replaced.old", "\\QQ.exe", "\\ab.exe"})
      DeleteFileW(wide(folder + name).c_str());
    RemoveDirectoryW(wide(aside).c_str());
    RemoveDirectoryW(wide(folder).c_str());
  }

  void ExpectOthersUntouched() {
    EXPECT_EQ(read(folder + "\\QQ.exe"), "QQ");
    EXPECT_EQ(read(folder + "\\ab.exe"), "ab");
  }

  std::string folder, exe, installer, aside;
};

TEST_F(Swap, TheBuildTakesTheProgramsNameAndTheOldOneIsSetAside) {
  write(installer, "new build");
  ASSERT_TRUE(put_new_build_in_place(exe.c_str(), installer.c_str()));
  EXPECT_EQ(read(exe), "new build");
  EXPECT_EQ(read(aside), "old build");
  EXPECT_EQ(read(installer), "(none)");
  ExpectOthersUntouched();
}

TEST_F(Swap, AnOldImageLeftByAnEarlierHandOverIsReplaced) {
  write(aside, "older build");
  write(installer, "new build");
  ASSERT_TRUE(put_new_build_in_place(exe.c_str(), installer.c_str()));
  EXPECT_EQ(read(exe), "new build");
  EXPECT_EQ(read(aside), "old build");
}

TEST_F(Swap, AFailedMoveOfTheBuildPutsTheProgramBack) {
  // No build to move: the second step fails after the first has renamed
  // the program aside.
  EXPECT_FALSE(put_new_build_in_place(exe.c_str(), installer.c_str()));
  EXPECT_EQ(read(exe), "old build");
  EXPECT_EQ(read(aside), "(none)");
  ExpectOthersUntouched();
}

TEST_F(Swap, ANameAsideThatIsTakenLeavesEverythingAsItWas) {
  ASSERT_TRUE(CreateDirectoryW(wide(aside).c_str(), NULL));
  write(installer, "new build");
  EXPECT_FALSE(put_new_build_in_place(exe.c_str(), installer.c_str()));
  EXPECT_EQ(read(exe), "old build");
  EXPECT_EQ(read(installer), "new build");
  ExpectOthersUntouched();
}

}  // namespace
