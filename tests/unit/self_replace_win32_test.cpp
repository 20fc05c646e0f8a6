// The Windows swap on files that do not run: what is in place afterwards,
// and that a failed step leaves the program's file as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <windows.h>

#include "platform/files.h"
#include "platform/self_replace.h"

#include "../windows/let_go_later.h"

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
    for (const char *name : {"\\卡槽.exe", "\\vtr_installer.tmp", "\\vtr_replaced.old", "\\vtr_new_build.tmp",
                             "\\QQ.exe", "\\ab.exe"})
      DeleteFileW(wide(folder + name).c_str());
    RemoveDirectoryW(wide(aside).c_str());
    RemoveDirectoryW(wide(folder).c_str());
  }

  void ExpectOthersUntouched() {
    EXPECT_EQ(read(folder + "\\QQ.exe"), "QQ");
    EXPECT_EQ(read(folder + "\\ab.exe"), "ab");
  }

  std::string staged() const {
    return folder + "\\vtr_new_build.tmp";
  }

  std::string folder, exe, installer, aside;
};

TEST_F(Swap, TheBuildTakesTheProgramsNameAndTheOldOneIsSetAside) {
  write(installer, "new build");
  ASSERT_TRUE(put_new_build_in_place(exe.c_str(), installer.c_str()));
  EXPECT_EQ(read(exe), "new build");
  EXPECT_EQ(read(aside), "old build");
  EXPECT_EQ(read(installer), "(none)");
  EXPECT_EQ(read(staged()), "(none)");
  ExpectOthersUntouched();
}

TEST_F(Swap, TheOldBuildGoesBackOverANewOneThatDidNotStart) {
  write(installer, "new build");
  ASSERT_TRUE(put_new_build_in_place(exe.c_str(), installer.c_str()));
  ASSERT_TRUE(put_old_build_back(exe.c_str()));
  EXPECT_EQ(read(exe), "old build");
  EXPECT_EQ(read(aside), "(none)");
  // Done already, by another copy: nothing changes.
  EXPECT_FALSE(put_old_build_back(exe.c_str()));
  EXPECT_EQ(read(exe), "old build");
  ExpectOthersUntouched();
}

TEST_F(Swap, ABuildAScannerHoldsForAMomentIsStillPutInPlace) {
  write(installer, "new build");
  // A scanner's handle on the build that lets nothing rename it.
  HANDLE held = CreateFileW(wide(installer).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  HANDLE thread = let_go_later(held, 700);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(put_new_build_in_place(exe.c_str(), installer.c_str()));
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_EQ(read(exe), "new build");
  EXPECT_EQ(read(aside), "old build");
}

TEST_F(Swap, ABuildHeldForGoodIsGivenUpAndTheProgramStays) {
  write(installer, "new build");
  HANDLE held = CreateFileW(wide(installer).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(put_new_build_in_place(exe.c_str(), installer.c_str()));
  CloseHandle(held);
  EXPECT_EQ(read(exe), "old build");
  EXPECT_EQ(read(aside), "(none)");
  EXPECT_EQ(read(staged()), "(none)");
}

TEST_F(Swap, AFileAScannerHoldsAtItsNameIsWaitedForThenSaidToBeHeld) {
  // The old file at the name held, as a scanner holds it, for a moment and
  // for good: the new file takes the name once it is let go; held for good,
  // the old file stays and the failure is told as a hold.
  std::string target = folder + "\\QQ.exe";
  write(installer, "new file");
  HANDLE held = CreateFileW(wide(target).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  HANDLE thread = let_go_later(held, 700);
  ASSERT_NE(thread, nullptr);
  int was_held = -1;
  EXPECT_TRUE(replace_file(installer.c_str(), target.c_str(), &was_held));
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_EQ(read(target), "new file");
  EXPECT_EQ(was_held, 0);

  write(installer, "newer file");
  HANDLE for_good = CreateFileW(wide(target).c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  ASSERT_NE(for_good, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(replace_file(installer.c_str(), target.c_str(), &was_held));
  CloseHandle(for_good);
  EXPECT_EQ(was_held, 1);
  EXPECT_EQ(read(target), "new file");
  EXPECT_EQ(read(installer), "newer file");
}

TEST_F(Swap, AnOldImageLeftByAnEarlierHandOverIsReplaced) {
  write(aside, "older build");
  write(installer, "new build");
  ASSERT_TRUE(put_new_build_in_place(exe.c_str(), installer.c_str()));
  EXPECT_EQ(read(exe), "new build");
  EXPECT_EQ(read(aside), "old build");
}

TEST_F(Swap, NoBuildToMoveLeavesTheProgramAlone) {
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
  // The build is given up; the next check fetches it again.
  EXPECT_EQ(read(installer), "(none)");
  EXPECT_EQ(read(staged()), "(none)");
  ExpectOthersUntouched();
}

}  // namespace
