#include "platform/self_replace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <windows.h>

#include "platform/files_win32.h"
#include "platform/process_win32.h"
#include "platform/wide_win32.h"

namespace {

// CreateProcessW hands this process's environment block to the new build,
// which SetEnvironmentVariableW changes; nothing reads the C runtime's copy.
const wchar_t HAND_OVER_MARK[] = L"VTR_HANDED_OVER";

// A fixed name, so that a later run knows what to remove and removes
// nothing else; not an .exe, so that nobody starts the old build by mistake.
const wchar_t REPLACED_BUILD_FILE[] = L"vtr_replaced.old";
// The build on its way in, on the program's own volume, so that the last
// step is a rename; a copy cut short here never holds the program's name.
const wchar_t STAGED_BUILD_FILE[] = L"vtr_new_build.tmp";

// `text` as a path in UTF-16 in `out`, of PATH_ROOM characters. 1 when it
// is UTF-8 and fits.
int wide_path(const char *text, wchar_t *out) {
  wchar_t *wide = wide_of(text, REFUSE_BAD_UTF8);
  int ok = wide && wcslen(wide) < PATH_ROOM;
  if (ok)
    wcscpy(out, wide);
  free(wide);
  return ok;
}

// The running image's path, read before anything is renamed: Wine gives
// the old name afterwards as well, but that is not promised.
int own_image_path(wchar_t *out) {
  DWORD n = GetModuleFileNameW(NULL, out, PATH_ROOM);
  return n > 0 && n < PATH_ROOM;
}

// The file `name` in the folder of `exe`; 0 when that would be `exe`
// itself or does not fit.
int beside(const wchar_t *exe, const wchar_t *name, wchar_t *out) {
  const wchar_t *slash = wcsrchr(exe, L'\\');
  const wchar_t *other = wcsrchr(exe, L'/');
  if (other && (!slash || other > slash))
    slash = other;
  if (!slash)
    return 0;
  size_t folder = static_cast<size_t>(slash - exe) + 1;
  size_t length = wcslen(name) + 1;
  if (folder + length > PATH_ROOM)
    return 0;
  wmemcpy(out, exe, folder);
  wmemcpy(out + folder, name, length);
  return lstrcmpiW(out, exe) != 0;
}

// Which file a path names: the same volume serial and file index is the
// same file, whatever it is called now.
struct file_identity {
  DWORD volume, index_high, index_low;
};

int identity_of(const wchar_t *path, file_identity *out) {
  HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE)
    return 0;
  BY_HANDLE_FILE_INFORMATION info;
  int ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok)
    return 0;
  out->volume = info.dwVolumeSerialNumber;
  out->index_high = info.nFileIndexHigh;
  out->index_low = info.nFileIndexLow;
  return 1;
}

file_identity own_image;
int own_image_known = 0;

wchar_t exe_room[PATH_ROOM];
wchar_t aside_room[PATH_ROOM];
wchar_t installer_room[PATH_ROOM];
wchar_t staged_room[PATH_ROOM];

}  // namespace

void keep_program_arguments(char **argv) {
  // The new build is given this process's own command line.
  (void)argv;
}

int executable_path(char *buf, size_t size) {
  return own_image_path(exe_room) && utf8_of(exe_room, buf, size);
}

void remember_own_image(void) {
  own_image_known = own_image_path(exe_room) && identity_of(exe_room, &own_image);
}

int own_image_was_replaced(const char *exe_path) {
  file_identity now;
  if (!own_image_known || !wide_path(exe_path, exe_room) || !identity_of(exe_room, &now))
    return 0;
  return now.volume != own_image.volume || now.index_high != own_image.index_high ||
         now.index_low != own_image.index_low;
}

int can_put_build_beside(const char *exe_path) {
  wchar_t *exe = exe_room, *staged = staged_room;
  if (!wide_path(exe_path, exe) || !beside(exe, STAGED_BUILD_FILE, staged))
    return 0;
  // The staged build's own name, gone again when closed.
  HANDLE probe = CreateFileW(staged, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, NULL);
  if (probe == INVALID_HANDLE_VALUE)
    return 0;
  CloseHandle(probe);
  // The running image is renamed aside to make room, which takes delete
  // access to it: a file this user may not delete or rename (an
  // administrator's copy in a folder where users may add files), or one
  // that another program holds without letting it be renamed, would have
  // the build fetched and dropped.
  HANDLE self = CreateFileW(exe, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                            0, NULL);
  if (self == INVALID_HANDLE_VALUE)
    return 0;
  CloseHandle(self);
  return 1;
}

int put_new_build_in_place(const char *exe_path, const char *installer) {
  wchar_t *exe = exe_room, *aside = aside_room, *build = installer_room, *staged = staged_room;
  if (!wide_path(exe_path, exe) || !wide_path(installer, build) ||
      !beside(exe, REPLACED_BUILD_FILE, aside) || !beside(exe, STAGED_BUILD_FILE, staged)) {
    delete_file(build);
    return 0;
  }
  // A read-only file cannot be replaced by a move.
  clear_read_only(staged);
  // A working folder on another volume than the program needs a copy; it is
  // made here, where a cut-short one harms nothing.
  if (!move_retrying(build, staged, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH,
                     nullptr)) {
    delete_file(staged);
    delete_file(build);
    return 0;
  }
  // The program's name is to hold a file that the next hand-over can set
  // aside and remove; a copy from another volume keeps the bit.
  clear_read_only(staged);
  // Left by an earlier hand-over; it goes only once its program has ended.
  delete_file(aside);
  // The program is set aside to a name of its own, so that it can be put
  // back should the new build not start.
  if (put_in_place(staged, exe, aside, nullptr))
    return 1;
  delete_file(staged);
  return 0;
}

int put_old_build_back(const char *exe_path) {
  wchar_t *exe = exe_room, *aside = aside_room;
  // The new build has ended (or never began), so its file can be replaced.
  return wide_path(exe_path, exe) && beside(exe, REPLACED_BUILD_FILE, aside) &&
         move_retrying(aside, exe, MOVEFILE_REPLACE_EXISTING, nullptr);
}

int start_new_build(const char *exe_path, int *exit_code, long long *ran_ms) {
  wchar_t *exe = exe_room;
  if (!wide_path(exe_path, exe))
    return 0;
  // The same arguments as this run; CreateProcessW may write into its copy.
  const wchar_t *line = GetCommandLineW();
  size_t length = wcslen(line) + 1;
  wchar_t *arguments = static_cast<wchar_t *>(malloc(length * sizeof(wchar_t)));
  if (!arguments)
    return 0;
  wmemcpy(arguments, line, length);

  SetEnvironmentVariableW(HAND_OVER_MARK, L"1");
  // This process's three standard handles, its input among them, and
  // nothing else; in this console, so the user's window stays; in no job,
  // since the new build is the user's run. No folder: it starts in this one.
  child_setup setup = {exe, arguments, NULL, NULL, NULL, NULL};
  ULONGLONG start = GetTickCount64();
  HANDLE child = start_child(&setup);
  free(arguments);
  // The child has its own copy of the environment now; this run may yet go
  // on, and its children must not see the mark.
  SetEnvironmentVariableW(HAND_OVER_MARK, nullptr);
  if (!child)
    return 0;
  // Ctrl+C reaches every process on the console: the new build ends by it
  // as any run does, and this one stays to pass its exit code on. Set only
  // now, so that the new build does not inherit it.
  SetConsoleCtrlHandler(NULL, TRUE);
  int code = wait_child(child, INFINITE);
  CloseHandle(child);
  *ran_ms = static_cast<long long>(GetTickCount64() - start);
  // Should the build have died at once, this run goes on as itself.
  SetConsoleCtrlHandler(NULL, FALSE);
  *exit_code = code;
  return 1;
}

int take_hand_over_mark(void) {
  // A mark of any value counts, an empty one too: GetEnvironmentVariableW
  // gives 0 with ERROR_ENVVAR_NOT_FOUND only when there is none.
  wchar_t value[8];
  SetLastError(ERROR_SUCCESS);
  int marked = GetEnvironmentVariableW(HAND_OVER_MARK, value, 8) > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  SetEnvironmentVariableW(HAND_OVER_MARK, nullptr);
  return marked;
}

void remove_replaced_build(void) {
  if (!own_image_path(exe_room))
    return;
  int have_aside = beside(exe_room, REPLACED_BUILD_FILE, aside_room);
  int have_staged = beside(exe_room, STAGED_BUILD_FILE, staged_room);
  // A hand-over killed between its two renames left the program's name
  // without a file, the old image set aside beside it; nothing started from
  // that name can run now, but a copy that was started before (and waited
  // for the lock) still can put it right. The staged build was flushed
  // before the first rename, so it is whole; else the old image goes back.
  if (have_aside && GetFileAttributesW(exe_room) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_FILE_NOT_FOUND && GetFileAttributesW(aside_room) != INVALID_FILE_ATTRIBUTES &&
      !(have_staged && MoveFileExW(staged_room, exe_room, 0)))
    MoveFileExW(aside_room, exe_room, 0);
  // Fails while the old build still runs, waiting for this one.
  if (have_aside)
    delete_file(aside_room);
  if (have_staged)
    delete_file(staged_room);
}
