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

void write_prompt(const char *text) {
  console_write(stdout, text, 0);
}

int local_path(char *buf, size_t size, host_kind host, const char *windows_path) {
  size_t n = strlen(windows_path);
  if (n >= size)
    return 0;
  for (size_t i = 0; i <= n; ++i) {
    char c = windows_path[i];
    buf[i] = (c == '\\' && host == HOST_POSIX) ? '/' : c;
  }
  return 1;
}

int fits(int written, size_t size) {
  return written >= 0 && static_cast<size_t>(written) < size;
}

void exit_prompt(void) {
  write_line("\n按任意键退出");
  console_wait_key();
}
