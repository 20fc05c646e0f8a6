#include "platform/console.h"

#include <windows.h>

#include "platform/process.h"

// The console commands are run through the command interpreter, which shares
// this process's console; what it does with them (or without a console) is
// not looked at.

void console_prepare(void) {
  run_command("chcp 65001 >nul");
  SetConsoleOutputCP(65001);
  run_command("mode con: cols=68 lines=30 >nul 2>&1");
  run_command("color 02");
}

void console_set_title(const char *title) {
  // The ANSI entry point converts with the console's code page, which the
  // set-up above made UTF-8, so the UTF-8 title is passed as it is.
  SetConsoleTitleA(title);
}

void console_wait_key(void) {
  run_command("pause >nul");
}
