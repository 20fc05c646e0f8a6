#include "platform/file_lock.h"

#include <windows.h>

namespace {

HANDLE held = INVALID_HANDLE_VALUE;

// No sharing: while one process has the file open, every other open fails
// with a sharing violation. The system closes the handle when the process
// ends, and deletes the file with it.
lock_result take(const char *path) {
  if (held != INVALID_HANDLE_VALUE)
    return LOCK_TAKEN;
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, NULL);
  if (h != INVALID_HANDLE_VALUE) {
    held = h;
    return LOCK_TAKEN;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION ? LOCK_BUSY : LOCK_UNAVAILABLE;
}

}  // namespace

lock_result try_lock_file(const char *path) {
  return take(path);
}

lock_result wait_lock_file(const char *path) {
  // An open with no sharing cannot wait for the file, so it is retried.
  lock_result r;
  while ((r = take(path)) == LOCK_BUSY)
    Sleep(100);
  return r;
}

void release_lock_file(const char *path) {
  (void)path;
  if (held == INVALID_HANDLE_VALUE)
    return;
  CloseHandle(held);
  held = INVALID_HANDLE_VALUE;
}
