#include "front_end.h"

#include <cstdio>
#include <cstring>

#include "platform/console.h"

const char WINDOW_TITLE[] = "Vantorel 中兴 ZTE F30B Pro 切换卡槽";

void set_window_title(void) {
  console_set_title(WINDOW_TITLE);
}

void write_line(const char *text) {
  console_write(stdout, text, 1);
}

void exit_prompt(void) {
  write_line("\n按任意键退出");
  // A child may have changed the title; the window keeps the program's own
  // while it waits.
  set_window_title();
  console_wait_key();
}
