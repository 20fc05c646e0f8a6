#include "platform/self_replace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>
#include <shellapi.h>

namespace {

// The script is started with this process's environment and its "start"
// passes it on to the new build, so the mark needs no line of its own.
// _putenv changes the process's own environment block as well as the C
// runtime's copy; "NAME=" removes the variable from both.
const char HAND_OVER_MARK[] = "VTR_HANDED_OVER";
const char SET_MARK[] = "VTR_HANDED_OVER=1";
const char CLEAR_MARK[] = "VTR_HANDED_OVER=";

}  // namespace

void keep_program_arguments(char **argv) {
  // The new build is started by the replacement script, not from here.
  (void)argv;
}

int executable_path(char *buf, size_t size) {
  if (size == 0 || size > 0xffffffffu)
    return 0;
  // The ANSI entry point: the script is plain 8-bit text, so the path goes
  // into it in the platform's ANSI code page, byte for byte.
  DWORD n = GetModuleFileNameA(NULL, buf, static_cast<DWORD>(size));
  // A path that does not fit comes back cut short, which would make the
  // script delete and replace the wrong file.
  return n > 0 && n < size;
}

int put_new_build_in_place(const char *exe_path, const char *installer, const char *script) {
  // The script itself names both files.
  (void)exe_path;
  (void)installer;
  // Binary mode: the script already holds its CR LF line ends.
  FILE *f = fopen("update.bat", "wb");
  if (!f)
    return 0;
  fwrite(script, 1, strlen(script), f);
  fclose(f);
  return 1;
}

int start_new_build(const char *exe_path) {
  (void)exe_path;
  fflush(stdout);
  _putenv(SET_MARK);
  // The script waits for this process to end before it touches the
  // executable; whether it could be started is not looked at.
  ShellExecuteA(NULL, "open", "update.bat", NULL, NULL, SW_HIDE);
  return 1;
}

int take_hand_over_mark(void) {
  int marked = getenv(HAND_OVER_MARK) != nullptr;
  _putenv(CLEAR_MARK);
  return marked;
}
