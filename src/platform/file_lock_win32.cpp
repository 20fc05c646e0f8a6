#include "platform/file_lock.h"

#include <windows.h>

#include <cstdlib>

#include "platform/files_win32.h"
#include "platform/wide_win32.h"

namespace {

// How often a copy that waits for the lock tries again.
const DWORD LOCK_RETRY_MS = 100;

HANDLE held = INVALID_HANDLE_VALUE;

// No sharing: while one process has the file open, every other open fails
// with a sharing violation. The system closes the handle when the process
// ends, and deletes the file with it.
lock_result take(const wchar_t *path) {
  if (held != INVALID_HANDLE_VALUE)
    return LOCK_TAKEN;
  // A file that its last holder let go of while a scanner had it open waits
  // for that handle to be deleted, and meanwhile refuses every open as
  // access denied: that passes, a folder of the lock's name does not, nor
  // does a folder that cannot be written, where there is no file at all.
  for (DWORD waited = 0;;) {
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, NULL);
    if (h != INVALID_HANDLE_VALUE) {
      held = h;
      return LOCK_TAKEN;
    }
    DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION)
      return LOCK_BUSY;
    if (error != ERROR_ACCESS_DENIED ||
        (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) ||
        !wait_held_step(&waited))
      return LOCK_UNAVAILABLE;
  }
}

}  // namespace

lock_result try_lock_file(const char *path) {
  wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
  lock_result r = wide ? take(wide) : LOCK_UNAVAILABLE;
  free(wide);
  return r;
}

lock_result wait_lock_file(const char *path) {
  wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
  if (!wide)
    return LOCK_UNAVAILABLE;
  // An open with no sharing cannot wait for the file, so it is retried.
  lock_result r;
  while ((r = take(wide)) == LOCK_BUSY)
    Sleep(LOCK_RETRY_MS);
  free(wide);
  return r;
}

void release_lock_file(const char *path) {
  (void)path;
  if (held == INVALID_HANDLE_VALUE)
    return;
  CloseHandle(held);
  held = INVALID_HANDLE_VALUE;
}
