// What the platform layer and the core both need to know of the host: which
// syntax its interpreter and paths speak, and two small helpers for the
// texts formed in that syntax. Nothing here reaches outside src/platform.
#pragma once

#include <cstddef>
#include <cstring>

/// The command-line and path syntax that this build's interpreter speaks.
enum host_kind { HOST_POSIX, HOST_WINDOWS };
extern const host_kind THIS_HOST;

/// 1 when `written`, what snprintf returned, says the whole text fit into a
/// buffer of `size` bytes.
inline int fits(int written, size_t size) {
  return written >= 0 && static_cast<size_t>(written) < size;
}

/// Copies a working-folder path written with backslashes into `buf` in the
/// syntax of `host`. Returns 0 when it does not fit.
inline int local_path(char *buf, size_t size, host_kind host, const char *windows_path) {
  size_t n = strlen(windows_path);
  if (n >= size)
    return 0;
  for (size_t i = 0; i <= n; ++i) {
    char c = windows_path[i];
    buf[i] = (c == '\\' && host == HOST_POSIX) ? '/' : c;
  }
  return 1;
}
