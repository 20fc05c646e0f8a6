#include "platform/self_replace.h"

#include <cstdio>
#include <cstring>
#include <windows.h>
#include <shellapi.h>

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

int hand_over_to_new_build(const char *exe_path, const char *installer, const char *script) {
  // The script itself names both files.
  (void)exe_path;
  (void)installer;
  // Binary mode: the script already holds its CR LF line ends.
  FILE *f = fopen("update.bat", "wb");
  if (!f)
    return 0;
  fwrite(script, 1, strlen(script), f);
  fclose(f);
  fflush(stdout);
  // The script waits for this process to end before it touches the
  // executable; whether it could be started is not looked at.
  ShellExecuteA(NULL, "open", "update.bat", NULL, NULL, SW_HIDE);
  return 1;
}
