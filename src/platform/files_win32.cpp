#include "platform/files.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/files_win32.h"
#include "platform/wide_win32.h"

namespace {

// A scanner holds a freshly written file for up to a second or so
// (HELD_FILE_WAIT_MS); it is tried again this often.
const DWORD HELD_FILE_STEP_MS = 100;

// The suffix of a file set aside; a number follows it.
const wchar_t ASIDE[] = L".old";
// Enough for every device-tool server that outlived its run; a folder with
// more is left alone rather than searched without end.
const int MAX_ASIDE = 100;

// Renames `to` aside to the first free "<to>.old<N>", whose name goes to
// `aside` (room for `to` and 16 more characters). 1 on success.
int set_aside(const wchar_t *to, wchar_t *aside) {
  size_t size = wcslen(to) + 16;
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

namespace {

// The path's attributes, INVALID_FILE_ATTRIBUTES when it cannot be told.
DWORD attributes_of(const char *path) {
  wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
  DWORD attributes = wide ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
  free(wide);
  return attributes;
}

}  // namespace

int path_exists(const char *path) {
  return attributes_of(path) != INVALID_FILE_ATTRIBUTES;
}

int is_folder(const char *path) {
  DWORD attributes = attributes_of(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

FILE *open_file(const char *path, const char *mode) {
  wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
  wchar_t *wide_mode = wide_of(mode, REFUSE_BAD_UTF8);
  FILE *f = wide && wide_mode ? _wfopen(wide, wide_mode) : nullptr;
  free(wide);
  free(wide_mode);
  return f;
}

int remove_file(const char *path) {
  wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
  int removed = wide && DeleteFileW(wide);
  free(wide);
  return removed;
}

int current_folder(char *buf, size_t size) {
  wchar_t *wide = new_path_buffer();
  DWORD n = wide ? GetCurrentDirectoryW(PATH_ROOM, wide) : 0;
  int ok = n > 0 && n < PATH_ROOM && utf8_of(wide, buf, size);
  free(wide);
  return ok;
}

int free_space_at(const char *path, unsigned long long *bytes) {
  wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
  wchar_t *full = new_path_buffer();
  wchar_t *name = nullptr;
  DWORD n = wide && full ? GetFullPathNameW(wide, PATH_ROOM, full, &name) : 0;
  int told = n > 0 && n < PATH_ROOM && name;
  ULARGE_INTEGER free_to_caller;
  if (told) {
    // The folder with its closing backslash, which a share's root needs.
    *name = L'\0';
    told = GetDiskFreeSpaceExW(full, &free_to_caller, NULL, NULL) != 0;
  }
  if (told)
    *bytes = free_to_caller.QuadPart;
  free(wide);
  free(full);
  return told;
}

int make_folder(const char *path) {
  wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
  int made = wide && CreateDirectoryW(wide, NULL);
  free(wide);
  return made;
}

int wait_held_step(DWORD *waited) {
  if (*waited >= HELD_FILE_WAIT_MS)
    return 0;
  Sleep(HELD_FILE_STEP_MS);
  *waited += HELD_FILE_STEP_MS;
  return 1;
}

namespace {

int is_held(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

}  // namespace

void clear_read_only(const wchar_t *path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

int delete_file(const wchar_t *path) {
  clear_read_only(path);
  return DeleteFileW(path) != 0;
}

int move_retrying(const wchar_t *from, const wchar_t *to, unsigned long flags, int *held) {
  for (DWORD waited = 0;;) {
    if (MoveFileExW(from, to, flags))
      return 1;
    DWORD error = GetLastError();
    if (!is_held(error) || !wait_held_step(&waited)) {
      if (held)
        *held = is_held(error);
      SetLastError(error);
      return 0;
    }
  }
}

HANDLE open_for_reading(const wchar_t *path, int *held) {
  if (held)
    *held = 0;
  for (DWORD waited = 0;;) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (h != INVALID_HANDLE_VALUE)
      return h;
    DWORD error = GetLastError();
    // Only a sharing violation: access denied for reading is no scanner's
    // moment (a folder, a file the user may not read).
    if (error != ERROR_SHARING_VIOLATION || !wait_held_step(&waited)) {
      if (held)
        *held = error == ERROR_SHARING_VIOLATION;
      SetLastError(error);
      return NULL;
    }
  }
}

int wait_until_readable(const char *path, int *held) {
  if (held)
    *held = 0;
  wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
  HANDLE h = wide ? open_for_reading(wide, held) : NULL;
  free(wide);
  if (!h)
    return 0;
  CloseHandle(h);
  return 1;
}

namespace {

// Opens the file `path` with delete access, sharing it for reading alone:
// from then on no other program can open it without letting it be renamed,
// so a scanner cannot hold up its rename. Write access too, which
// FlushFileBuffers asks for. Waits for about 2 s while another program
// holds it. The handle, or null; *held (when given) is 1 when another
// program still held it.
HANDLE open_for_rename(const wchar_t *path, int *held) {
  clear_read_only(path);
  for (DWORD waited = 0;;) {
    HANDLE h = CreateFileW(path, DELETE | SYNCHRONIZE | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                           NULL);
    if (h != INVALID_HANDLE_VALUE)
      return h;
    DWORD error = GetLastError();
    if (!is_held(error) || !wait_held_step(&waited)) {
      if (held)
        *held = is_held(error);
      SetLastError(error);
      return NULL;
    }
  }
}

// Renames the file open as `file` to the path `to` on the same volume,
// replacing a file there. 1 on success, else 0 (GetLastError tells why);
// the handle stays open either way.
int rename_open_file(HANDLE file, const wchar_t *to) {
  // The system takes a full path here only in its own form, \??\C:\...
  // or \??\UNC\server\share\...; a bare name would be taken against the
  // current folder by Wine and against the file's folder by Windows.
  wchar_t *full = new_path_buffer();
  DWORD n = full ? GetFullPathNameW(to, PATH_ROOM, full, NULL) : 0;
  DWORD error = !full ? ERROR_NOT_ENOUGH_MEMORY : n == 0 || n >= PATH_ROOM ? ERROR_FILENAME_EXCED_RANGE : 0;
  FILE_RENAME_INFO *info = nullptr;
  size_t size = 0;
  if (!error) {
    const wchar_t *rest = full;
    const wchar_t *prefix = L"\\??\\";
    if (wcsncmp(full, L"\\\\?\\", 4) == 0 || wcsncmp(full, L"\\\\.\\", 4) == 0) {
      rest = full + 4;
    } else if (wcsncmp(full, L"\\\\", 2) == 0) {
      rest = full + 2;
      prefix = L"\\??\\UNC\\";
    }
    size_t chars = wcslen(prefix) + wcslen(rest);
    size = sizeof(FILE_RENAME_INFO) + chars * sizeof(wchar_t);
    info = static_cast<FILE_RENAME_INFO *>(calloc(1, size));
    if (info) {
      info->ReplaceIfExists = TRUE;
      info->RootDirectory = NULL;
      info->FileNameLength = static_cast<DWORD>(chars * sizeof(wchar_t));
      wcscpy(info->FileName, prefix);
      wcscat(info->FileName, rest);
    } else {
      error = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  BOOL ok = info && SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(size));
  if (info && !ok)
    error = GetLastError();
  free(info);
  free(full);
  SetLastError(error);
  return ok != 0;
}

}  // namespace

int put_in_place(const wchar_t *from, const wchar_t *to, const wchar_t *aside, int *held) {
  if (held)
    *held = 0;
  // Held open by us from here on, so that a scanner that comes now cannot
  // hold up the rename; one that came first is waited for, while `to` still
  // has its file.
  HANDLE file = open_for_rename(from, held);
  if (!file)
    return 0;
  // On the disk before its name says it is there: after a power cut or a
  // crash of Windows the name would otherwise hold a file of zeros, with
  // the old one renamed away or gone.
  if (!FlushFileBuffers(file)) {
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return 0;
  }
  // A running image cannot be deleted or overwritten, but it can be
  // renamed: the program itself, known to run, goes aside first; a
  // device-tool server started from `to` by an earlier run goes on running
  // after that run, and is found so by the refused rename. The name is
  // without a file only between the two renames.
  int ok = 0;
  if (aside) {
    if (move_retrying(to, aside, 0, nullptr)) {
      ok = rename_open_file(file, to);
      if (!ok)
        move_retrying(aside, to, MOVEFILE_REPLACE_EXISTING, nullptr);
    }
  } else {
    // Windows refuses to replace a read-only file.
    clear_read_only(to);
    // A scanner may hold the old file at `to` as it holds a new one, and is
    // waited for as long: then neither the rename over it nor setting it
    // aside can be done (a sharing violation), where a running image only
    // refuses the first.
    for (DWORD waited = 0;;) {
      ok = rename_open_file(file, to);
      DWORD error = ok ? 0 : GetLastError();
      if (!ok && is_held(error)) {
        wchar_t *numbered = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * (wcslen(to) + 16)));
        if (numbered && set_aside(to, numbered)) {
          ok = rename_open_file(file, to);
          error = ok ? 0 : GetLastError();
          if (!ok)
            MoveFileExW(numbered, to, 0);
        } else {
          error = numbered ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
        }
        free(numbered);
      }
      if (ok || error != ERROR_SHARING_VIOLATION || !wait_held_step(&waited)) {
        if (held && !ok)
          *held = error == ERROR_SHARING_VIOLATION;
        SetLastError(error);
        break;
      }
    }
  }
  CloseHandle(file);
  return ok;
}

int replace_file(const char *from, const char *to, int *held) {
  if (held)
    *held = 0;
  wchar_t *wide_from = wide_of(from, REFUSE_BAD_UTF8);
  wchar_t *wide_to = wide_of(to, REFUSE_BAD_UTF8);
  int ok = wide_from && wide_to && put_in_place(wide_from, wide_to, nullptr, held);
  free(wide_from);
  free(wide_to);
  return ok;
}

void remove_set_aside_files(const char *to) {
  wchar_t *wide = wide_of(to, REFUSE_BAD_UTF8, 16);
  if (!wide)
    return;
  wchar_t *pattern = wide;
  wcscat(pattern, ASIDE);
  // The folder part of `to`, which the found names are taken against.
  size_t folder = 0;
  for (size_t i = 0; pattern[i]; ++i)
    if (pattern[i] == L'\\' || pattern[i] == L'/')
      folder = i + 1;
  size_t prefix = wcslen(pattern) - folder;
  wcscat(pattern, L"*");
  WIN32_FIND_DATAW found;
  wchar_t *path = new_path_buffer();
  HANDLE search = path ? FindFirstFileW(pattern, &found) : INVALID_HANDLE_VALUE;
  for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
    // Only what set_aside names: the prefix and a number.
    const wchar_t *number = found.cFileName + prefix;
    if (wcslen(found.cFileName) <= prefix || wcsspn(number, L"0123456789") != wcslen(number))
      continue;
    if (swprintf(path, PATH_ROOM, L"%.*ls%ls", static_cast<int>(folder), pattern,
                 found.cFileName) < 0)
      continue;
    // Fails while the file still runs; a later run tries again.
    delete_file(path);
  }
  if (search != INVALID_HANDLE_VALUE)
    FindClose(search);
  free(path);
  free(wide);
}
