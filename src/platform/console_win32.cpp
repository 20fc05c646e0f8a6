#include "platform/console.h"

#include <windows.h>

#include <cstdlib>
#include <io.h>

#include "platform/process.h"
#include "platform/process_win32.h"
#include "platform/system_tools.h"
#include "platform/wide_win32.h"

// The console commands are run through the command interpreter, which shares
// this process's console and its input; what it does with them (or without a
// console) is not looked at.

namespace {

void run_console_command(console_command which) {
  char folder[1024];
  char line[1200];
  if (system_folder(folder, sizeof folder) &&
      format_console_command(line, sizeof line, folder, which))
    run_command(line);
}

}  // namespace

void console_prepare(void) {
  run_console_command(CONSOLE_CODE_PAGE);
  SetConsoleOutputCP(65001);
  run_console_command(CONSOLE_WINDOW_SIZE);
  run_console_command(CONSOLE_COLOURS);
}

void console_release(void) {
  // The new build shares this console and prepares it afresh; this process
  // only waits for it.
}

namespace {

// The console behind `out`, or nullptr when `out` goes to a file or a pipe.
HANDLE console_of(FILE *out) {
  int fd = _fileno(out);
  if (fd < 0)
    return nullptr;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return nullptr;
  return handle;
}

}  // namespace

void console_set_title(const char *title) {
  // The ANSI entry point would leave the conversion to the console's code
  // page, which the user or a child may have changed.
  // Malformed UTF-8 comes out as U+FFFD, not as junk.
  wchar_t *wide = wide_of(title, REPLACE_BAD_UTF8);
  if (!wide)
    return;
  SetConsoleTitleW(wide);
  free(wide);
}

void console_write(FILE *out, const char *text, int line) {
  // The C runtime hands a console its bytes one at a time, and a console
  // takes a lone byte of a UTF-8 character for a character of its own; only
  // the wide entry point gets the text there whatever the code page.
  HANDLE console = console_of(out);
  size_t length = 0;
  wchar_t *wide = console ? wide_of(text, REPLACE_BAD_UTF8, 1, &length) : nullptr;
  if (!wide) {
    fputs(text, out);
    if (line)
      fputc('\n', out);
    fflush(out);
    return;
  }
  if (line)
    wide[length++] = L'\n';
  fflush(out);
  const wchar_t *left = wide;
  DWORD written;
  while (length > 0 && WriteConsoleW(console, left, static_cast<DWORD>(length), &written, nullptr)
         && written > 0) {
    left += written;
    length -= written;
  }
  free(wide);
}

namespace {

// The cells the status line shown last takes: a Chinese character takes
// two of a Latin letter's.
int status_cells = 0;

int cells_of(const wchar_t *text, int length) {
  int cells = 0;
  for (int i = 0; i < length; ++i)
    cells += text[i] >= 0x2E80 ? 2 : 1;
  return cells;
}

}  // namespace

void console_status(const char *text) {
  HANDLE console = console_of(stdout);
  if (!console)
    return;
  // No escape sequences, which an older console shows as text: the old line
  // is overwritten with blanks where the new one is shorter, and the cursor
  // goes back to the line's start, where the next line will be written.
  size_t wide_length = 0;
  wchar_t *wide = wide_of(text, REPLACE_BAD_UTF8, 0, &wide_length);
  if (!wide)
    return;
  int length = static_cast<int>(wide_length);
  int cells = cells_of(wide, length);
  int blanks = status_cells > cells ? status_cells - cells : 0;
  wchar_t *line = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * static_cast<size_t>(length + blanks + 2)));
  if (line) {
    int n = 0;
    line[n++] = L'\r';
    for (int i = 0; i < length; ++i)
      line[n++] = wide[i];
    for (int i = 0; i < blanks; ++i)
      line[n++] = L' ';
    line[n++] = L'\r';
    fflush(stdout);
    DWORD written;
    const wchar_t *left = line;
    while (n > 0 && WriteConsoleW(console, left, static_cast<DWORD>(n), &written, nullptr) &&
           written > 0) {
      left += written;
      n -= static_cast<int>(written);
    }
    free(line);
    status_cells = cells;
  }
  free(wide);
}

int console_wait_key(void) {
  // "pause" returns at once at ended input and cannot say so; only a console
  // is left to it. From a pipe or a file the byte is taken here, through the
  // same stream as the menu, so that no typed-ahead byte is lost.
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  if (input != INVALID_HANDLE_VALUE && input != nullptr && GetFileType(input) == FILE_TYPE_CHAR &&
      GetConsoleMode(input, &mode)) {
    run_console_command(CONSOLE_KEY_WAIT);
    return 1;
  }
  return getchar() != EOF;
}
