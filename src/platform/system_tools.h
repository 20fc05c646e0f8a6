// The command lines of the programs that Windows keeps in its own folder:
// the command interpreter and the console's commands. A bare name would be
// looked up in the working folder first (the Downloads folder, say), where
// any file of that name would run; so each program is named by its path in
// the system folder.
#pragma once

#include <cstddef>

/// The console's own commands. The code page and the window size are
/// programs in the system folder; the colours and the key wait are built
/// into the interpreter and never looked up.
enum console_command {
  CONSOLE_CODE_PAGE,
  CONSOLE_WINDOW_SIZE,
  CONSOLE_COLOURS,
  CONSOLE_KEY_WAIT,
};

/// 1 when `path` is a full Windows path, "X:\..." or "\\server\..." (either
/// slash): one that no search or current folder can change. A relative
/// path (cmd.exe, C:cmd.exe, \\cmd.exe) would be looked up from the
/// working folder, the very thing a full path is for.
int is_absolute_windows_path(const char *path);

/// `program` (a path below the system folder, such as "chcp.com") named by
/// its full path in `system_folder`, as the first word of a command line:
/// bare, or in double quotes when the folder holds a blank or one of
/// &|<>^ (the line then begins with a quote, which format_interpreter_arguments
/// knows). 0 when it does not fit, when the folder is no absolute path, or
/// when it holds a double quote or a percent sign, which the interpreter
/// would act on even inside quotes.
int format_system_program(char *buf, size_t size, const char *system_folder, const char *program);

/// The Windows command line of `which`. 0 when it cannot be formed.
int format_console_command(char *buf, size_t size, const char *system_folder, console_command which);

/// What follows the interpreter's own name for `line`: "/d /c LINE", with
/// /d so that no AutoRun command runs first. A line that begins with a
/// double quote would lose its first and last quote after a bare /c when it
/// holds more than two; it is given as /d /s /c "LINE", which the
/// interpreter takes whole. 0 when it does not fit.
int format_interpreter_arguments(char *buf, size_t size, const char *line);
