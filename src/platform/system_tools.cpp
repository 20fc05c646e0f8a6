/*
 * Builds command lines for Windows console programs. format_system_program joins an absolute
 * system folder and a program name, and quotes the result when the folder holds blanks or shell
 * characters. format_console_command builds each console command's line through it, and
 * format_interpreter_arguments wraps a finished line for the interpreter. Each function writes
 * into the caller's buffer, passes snprintf's result to fits, and returns 0 when the line is
 * refused or does not fit.
 */
#include "platform/system_tools.h"

#include <cstdio>
#include <cstring>

#include "platform/host.h"

int is_absolute_windows_path(const char *path) {
  if ((path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/'))
    return 1;
  // Drive form: a letter, a colon and a slash. So "C:\Windows" passes and "C:Windows" does not.
  return ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

int format_system_program(char *buf, size_t size, const char *system_folder, const char *program) {
  if (!is_absolute_windows_path(system_folder) || strpbrk(system_folder, "\"%"))
    return 0;
  size_t n = strlen(system_folder);
  // A folder that already ends in a backslash gets no second one: "C:\Windows\" and "chcp.com"
  // give "C:\Windows\chcp.com". A trailing '/' still gets a backslash added.
  const char *separator = n > 0 && system_folder[n - 1] == '\\' ? "" : "\\";
  if (strpbrk(system_folder, " \t&|<>^"))
    return fits(snprintf(buf, size, "\"%s%s%s\"", system_folder, separator, program), size);
  return fits(snprintf(buf, size, "%s%s%s", system_folder, separator, program), size);
}

int format_console_command(char *buf, size_t size, const char *system_folder, console_command which) {
  char program[1024];
  switch (which) {
  case CONSOLE_CODE_PAGE:
    return format_system_program(program, sizeof program, system_folder, "chcp.com") &&
           fits(snprintf(buf, size, "%s 65001 >nul", program), size);
  case CONSOLE_WINDOW_SIZE:
    return format_system_program(program, sizeof program, system_folder, "mode.com") &&
           fits(snprintf(buf, size, "%s con: cols=68 lines=30 >nul 2>&1", program), size);
  case CONSOLE_COLOURS:
    // Built into the interpreter, so system_folder is not read for this case.
    return fits(snprintf(buf, size, "color 02"), size);
  case CONSOLE_KEY_WAIT:
    return fits(snprintf(buf, size, "pause >nul"), size);
  }
  return 0;
}

int format_interpreter_arguments(char *buf, size_t size, const char *line) {
  if (line[0] == '"')
    return fits(snprintf(buf, size, "/d /s /c \"%s\"", line), size);
  return fits(snprintf(buf, size, "/d /c %s", line), size);
}
