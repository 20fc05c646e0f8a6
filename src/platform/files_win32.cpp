#include "platform/files.h"

#include <direct.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/files_win32.h"

namespace {

// A scanner holds a freshly written file for up to a second or so.
const DWORD RENAME_RETRY_MS = 2000;
const DWORD RENAME_RETRY_STEP_MS = 100;

// The suffix of a file set aside; a number follows it.
const wchar_t ASIDE[] = L".old";
// Enough for every device-tool server that outlived its run; a folder with
// more is left alone rather than searched without end.
const int MAX_ASIDE = 100;

int wide_of(const char *text, wchar_t *buf, int size) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, buf, size) > 0;
}

int set_aside(const wchar_t *to, wchar_t *aside, size_t size) {
  for (int n = 1; n <= MAX_ASIDE; ++n) {
    if (swprintf(aside, size, L"%ls%ls%d", to, ASIDE, n) < 0)
      return 0;
    if (MoveFileExW(to, aside, 0))
      return 1;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
      return 0;
  }
  return 0;
}

}  // namespace

int path_exists(const char *path) {
  struct _stat64 st;
  return _stat64(path, &st) == 0;
}

int is_folder(const char *path) {
  wchar_t wide[MAX_PATH * 2];
  if (!wide_of(path, wide, MAX_PATH * 2))
    return 0;
  DWORD attributes = GetFileAttributesW(wide);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int current_folder(char *buf, size_t size) {
  wchar_t wide[MAX_PATH * 2];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, wide);
  if (n == 0 || n >= MAX_PATH * 2 || size > 0x7fffffffu)
    return 0;
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, buf, static_cast<int>(size), NULL,
                             NULL) > 0;
}

int make_folder(const char *path) {
  return _mkdir(path) == 0;
}

namespace {

int is_held(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

}  // namespace

int move_retrying(const wchar_t *from, const wchar_t *to, unsigned long flags, int *held) {
  for (DWORD waited = 0;; waited += RENAME_RETRY_STEP_MS) {
    if (MoveFileExW(from, to, flags))
      return 1;
    DWORD error = GetLastError();
    if (!is_held(error) || waited >= RENAME_RETRY_MS) {
      if (held)
        *held = is_held(error);
      SetLastError(error);
      return 0;
    }
    Sleep(RENAME_RETRY_STEP_MS);
  }
}

void *open_for_rename(const wchar_t *path, int *held) {
  for (DWORD waited = 0;; waited += RENAME_RETRY_STEP_MS) {
    HANDLE h = CreateFileW(path, DELETE | SYNCHRONIZE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (h != INVALID_HANDLE_VALUE)
      return h;
    DWORD error = GetLastError();
    if (!is_held(error) || waited >= RENAME_RETRY_MS) {
      if (held)
        *held = is_held(error);
      SetLastError(error);
      return NULL;
    }
    Sleep(RENAME_RETRY_STEP_MS);
  }
}

int rename_open_file(void *file, const wchar_t *to) {
  // The system takes a full path here only in its own form, \??\C:\...
  // or \??\UNC\server\share\...; a bare name would be taken against the
  // current folder by Wine and against the file's folder by Windows.
  wchar_t full[MAX_PATH * 2 + 16];
  DWORD n = GetFullPathNameW(to, MAX_PATH * 2 + 16, full, NULL);
  if (n == 0 || n >= MAX_PATH * 2 + 16) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  const wchar_t *rest = full;
  const wchar_t *prefix = L"\\??\\";
  if (wcsncmp(full, L"\\\\?\\", 4) == 0 || wcsncmp(full, L"\\\\.\\", 4) == 0) {
    rest = full + 4;
  } else if (wcsncmp(full, L"\\\\", 2) == 0) {
    rest = full + 2;
    prefix = L"\\??\\UNC\\";
  }
  size_t chars = wcslen(prefix) + wcslen(rest);
  size_t size = sizeof(FILE_RENAME_INFO) + chars * sizeof(wchar_t);
  FILE_RENAME_INFO *info = static_cast<FILE_RENAME_INFO *>(calloc(1, size));
  if (!info) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = NULL;
  info->FileNameLength = static_cast<DWORD>(chars * sizeof(wchar_t));
  wcscpy(info->FileName, prefix);
  wcscat(info->FileName, rest);
  BOOL ok = SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(size));
  DWORD error = GetLastError();
  free(info);
  SetLastError(error);
  return ok != 0;
}

int replace_file(const char *from, const char *to, int *held) {
  if (held)
    *held = 0;
  wchar_t wide_from[MAX_PATH * 2];
  wchar_t wide_to[MAX_PATH * 2];
  if (!wide_of(from, wide_from, MAX_PATH * 2) || !wide_of(to, wide_to, MAX_PATH * 2))
    return 0;
  // Held open by us from here on, so that a scanner that comes now cannot
  // hold up the rename; one that came first is waited for.
  HANDLE file = open_for_rename(wide_from, held);
  if (!file)
    return 0;
  int ok = rename_open_file(file, wide_to);
  // A device-tool server started from `to` by an earlier run goes on running
  // after that run; its image can only be renamed. The name is without a
  // file only between the two renames.
  wchar_t aside[MAX_PATH * 2 + 16];
  if (!ok && is_held(GetLastError()) && set_aside(wide_to, aside, MAX_PATH * 2 + 16)) {
    ok = rename_open_file(file, wide_to);
    if (!ok)
      MoveFileExW(aside, wide_to, 0);
  }
  CloseHandle(file);
  return ok;
}

void remove_set_aside_files(const char *to) {
  wchar_t pattern[MAX_PATH * 2 + 16];
  if (!wide_of(to, pattern, MAX_PATH * 2))
    return;
  wcscat(pattern, ASIDE);
  // The folder part of `to`, which the found names are taken against.
  size_t folder = 0;
  for (size_t i = 0; pattern[i]; ++i)
    if (pattern[i] == L'\\' || pattern[i] == L'/')
      folder = i + 1;
  size_t prefix = wcslen(pattern) - folder;
  wcscat(pattern, L"*");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern, &found);
  if (search == INVALID_HANDLE_VALUE)
    return;
  do {
    // Only what set_aside names: the prefix and a number.
    const wchar_t *number = found.cFileName + prefix;
    if (wcslen(found.cFileName) <= prefix || wcsspn(number, L"0123456789") != wcslen(number))
      continue;
    wchar_t path[MAX_PATH * 2 + 16 + MAX_PATH];
    if (swprintf(path, sizeof path / sizeof *path, L"%.*ls%ls", static_cast<int>(folder), pattern,
                 found.cFileName) < 0)
      continue;
    // Fails while the file still runs; a later run tries again.
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}
