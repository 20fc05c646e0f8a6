/*
 * Converts text between UTF-8 and UTF-16 with the Win32 calls, writing each result into malloc'd
 * memory or a buffer the caller supplies.
 */
#include "platform/wide_win32.h"

#include <windows.h>

#include <cstdlib>

wchar_t *new_path_buffer(void) {
  return static_cast<wchar_t *>(malloc(sizeof(wchar_t) * PATH_ROOM));
}

wchar_t *wide_of(const char *text, bad_utf8 policy, size_t spare, size_t *length) {
  DWORD flags = policy == REFUSE_BAD_UTF8 ? MB_ERR_INVALID_CHARS : 0;
  // With a length of -1, the counting call includes the terminating zero. So n is at least 1 on
  // success, and the reported length is n - 1.
  int n = MultiByteToWideChar(CP_UTF8, flags, text, -1, nullptr, 0);
  if (n <= 0)
    return nullptr;
  wchar_t *wide = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * (static_cast<size_t>(n) + spare)));
  if (wide && MultiByteToWideChar(CP_UTF8, flags, text, -1, wide, n) != n) {
    free(wide);
    return nullptr;
  }
  if (wide && length)
    *length = static_cast<size_t>(n) - 1;
  return wide;
}

int utf8_of(const wchar_t *wide, char *buf, size_t size) {
  // The size is passed to the call as an int, which is why sizes over 0x7fffffff are refused
  // before the call.
  return size > 0 && size <= 0x7fffffff &&
         WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, buf, static_cast<int>(size), nullptr,
                             nullptr) > 0;
}
