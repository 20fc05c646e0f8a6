// The system folder's programs by their full path, and the interpreter's
// form for a line that begins with a quote.
#include "platform/system_tools.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A false return from format_console_command becomes "(refused)", so refusals sit in the same
// table as the expected lines.
std::string console_line(const char *folder, console_command which) {
  char line[512];
  return format_console_command(line, sizeof line, folder, which) ? line : "(refused)";
}

// The code page and window size commands get the folder's full program path. The colour and
// key-wait built-ins stay bare whatever the folder is. With "C:\\", the root's backslash is not
// doubled.
TEST(ConsoleCommands, NameTheSystemFolderProgramsAndKeepTheBuiltIns) {
  struct {
    const char *folder;
    console_command which;
    const char *want;
  } cases[] = {
    {"C:\\Windows\\system32", CONSOLE_CODE_PAGE, "C:\\Windows\\system32\\chcp.com 65001 >nul"},
    {"C:\\Windows\\system32", CONSOLE_WINDOW_SIZE,
     "C:\\Windows\\system32\\mode.com con: cols=68 lines=30 >nul 2>&1"},
    {"C:\\Windows\\system32", CONSOLE_COLOURS, "color 02"},
    {"C:\\Windows\\system32", CONSOLE_KEY_WAIT, "pause >nul"},
    {"C:\\", CONSOLE_CODE_PAGE, "C:\\chcp.com 65001 >nul"},
    // A blank or a character cmd acts on: the program is quoted.
    {"D:\\My Windows\\system32", CONSOLE_CODE_PAGE, "\"D:\\My Windows\\system32\\chcp.com\" 65001 >nul"},
    {"D:\\A&B\\system32", CONSOLE_WINDOW_SIZE,
     "\"D:\\A&B\\system32\\mode.com\" con: cols=68 lines=30 >nul 2>&1"},
    {"D:\\a^b|c<d>e\\system32", CONSOLE_CODE_PAGE, "\"D:\\a^b|c<d>e\\system32\\chcp.com\" 65001 >nul"},
    // What quotes cannot keep from cmd, and a folder that is no full path.
    {"D:\\100%\\system32", CONSOLE_CODE_PAGE, "(refused)"},
    {"D:\\x%PATH%y\\system32", CONSOLE_WINDOW_SIZE, "(refused)"},
    {"D:\\a\"b\\system32", CONSOLE_CODE_PAGE, "(refused)"},
    {"system32", CONSOLE_CODE_PAGE, "(refused)"},
    {"", CONSOLE_CODE_PAGE, "(refused)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(console_line(c.folder, c.which), c.want) << c.folder << " " << c.which;
}

// A line that starts with a quote gets /s and one extra pair of outer quotes, so the interpreter
// strips only that pair and keeps the program's own quotes. "/d /c color 02" needs 15 bytes with
// its terminator, which does not fit in 8.
TEST(InterpreterArguments, ALineThatBeginsWithAQuoteIsTakenWhole) {
  struct {
    const char *line;
    const char *want;
  } cases[] = {
    {"C:\\Windows\\system32\\chcp.com 65001 >nul", "/d /c C:\\Windows\\system32\\chcp.com 65001 >nul"},
    {"bin\\adb.exe shell \"echo 3 > /etc/sim_esim\" >nul 2>&1",
     "/d /c bin\\adb.exe shell \"echo 3 > /etc/sim_esim\" >nul 2>&1"},
    {"\"D:\\My Windows\\system32\\chcp.com\" 65001 >nul",
     "/d /s /c \"\"D:\\My Windows\\system32\\chcp.com\" 65001 >nul\""},
    {"\"D:\\A B\\powershell.exe\" -Command \"$x='a'\" >nul 2>&1",
     "/d /s /c \"\"D:\\A B\\powershell.exe\" -Command \"$x='a'\" >nul 2>&1\""},
  };
  for (const auto &c : cases) {
    char buf[256];
    ASSERT_TRUE(format_interpreter_arguments(buf, sizeof buf, c.line)) << c.line;
    EXPECT_STREQ(buf, c.want);
  }
  char small[8];
  EXPECT_FALSE(format_interpreter_arguments(small, sizeof small, "color 02"));
}

TEST(AbsoluteWindowsPath, OnlyAPathNoFolderCanChange) {
  // What COMSPEC and the system folder must be before they are used.
  struct {
    const char *path;
    int want;
  } cases[] = {
    {"C:\\Windows\\system32\\cmd.exe", 1},
    {"c:/windows/system32/cmd.exe", 1},
    {"\\\\server\\share\\cmd.exe", 1},
    {"\\\\?\\C:\\Windows\\cmd.exe", 1},
    {"cmd.exe", 0},
    {".\\cmd.exe", 0},
    {"C:cmd.exe", 0},
    {"\\Windows\\system32\\cmd.exe", 0},
    {"1:\\cmd.exe", 0},
    {"", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_absolute_windows_path(c.path), c.want) << c.path;
}

// "C:\\" plus 60 letters is 63 characters. Adding "\\chcp.com" makes 72, which overflows 64 bytes,
// so the call returns false.
TEST(SystemProgram, DoesNotDoubleTheSeparatorAndRefusesWhatDoesNotFit) {
  char buf[64];
  ASSERT_TRUE(format_system_program(buf, sizeof buf, "C:\\Windows\\system32\\", "chcp.com"));
  EXPECT_STREQ(buf, "C:\\Windows\\system32\\chcp.com");
  std::string long_folder = "C:\\" + std::string(60, 'w');
  EXPECT_FALSE(format_system_program(buf, sizeof buf, long_folder.c_str(), "chcp.com"));
}

}  // namespace
