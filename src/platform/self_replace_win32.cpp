#include "platform/self_replace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <windows.h>

#include "platform/process_win32.h"

namespace {

// CreateProcessW hands this process's environment block to the new build;
// _putenv changes that block as well as the C runtime's copy, and "NAME="
// removes the variable from both.
const char HAND_OVER_MARK[] = "VTR_HANDED_OVER";
const char SET_MARK[] = "VTR_HANDED_OVER=1";
const char CLEAR_MARK[] = "VTR_HANDED_OVER=";

// A fixed name, so that a later run knows what to remove and removes
// nothing else; not an .exe, so that nobody starts the old build by mistake.
const wchar_t REPLACED_BUILD_FILE[] = L"vtr_replaced.old";

// The longest path Windows can give, with its terminating zero.
const DWORD PATH_ROOM = 32768;

// Paths stay in UTF-16 from the system to the system: the ANSI code page
// would turn every character it lacks into "?". The core keeps them in
// UTF-8, which holds every valid UTF-16 path and gives it back unchanged.
int wide_of(const char *text, wchar_t *out, DWORD room) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, static_cast<int>(room)) > 0;
}

// The running image's path, read before anything is renamed: Wine gives
// the old name afterwards as well, but that is not promised.
int own_image_path(wchar_t *out) {
  DWORD n = GetModuleFileNameW(NULL, out, PATH_ROOM);
  return n > 0 && n < PATH_ROOM;
}

// REPLACED_BUILD_FILE in the folder of `exe`; 0 when that would be `exe`
// itself or does not fit.
int replaced_build_path(const wchar_t *exe, wchar_t *out) {
  const wchar_t *slash = wcsrchr(exe, L'\\');
  const wchar_t *other = wcsrchr(exe, L'/');
  if (other && (!slash || other > slash))
    slash = other;
  if (!slash)
    return 0;
  size_t folder = static_cast<size_t>(slash - exe) + 1;
  size_t name = sizeof REPLACED_BUILD_FILE / sizeof REPLACED_BUILD_FILE[0];
  if (folder + name > PATH_ROOM)
    return 0;
  wmemcpy(out, exe, folder);
  wmemcpy(out + folder, REPLACED_BUILD_FILE, name);
  return lstrcmpiW(out, exe) != 0;
}

wchar_t exe_room[PATH_ROOM];
wchar_t aside_room[PATH_ROOM];
wchar_t installer_room[PATH_ROOM];

}  // namespace

void keep_program_arguments(char **argv) {
  // The new build is given this process's own command line.
  (void)argv;
}

int executable_path(char *buf, size_t size) {
  if (size == 0 || size > 0x7fffffffu || !own_image_path(exe_room))
    return 0;
  // A path with a lone surrogate has no UTF-8 form; it is refused rather
  // than changed.
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, exe_room, -1, buf, static_cast<int>(size),
                             NULL, NULL) > 0;
}

int put_new_build_in_place(const char *exe_path, const char *installer) {
  wchar_t *exe = exe_room, *aside = aside_room, *build = installer_room;
  if (!wide_of(exe_path, exe, PATH_ROOM) || !wide_of(installer, build, PATH_ROOM) ||
      !replaced_build_path(exe, aside))
    return 0;
  // Left by an earlier hand-over; it goes only once its program has ended.
  DeleteFileW(aside);
  // A running image cannot be deleted or overwritten, but it can be renamed.
  if (!MoveFileExW(exe, aside, 0))
    return 0;
  // The program's name is without a program only until this call returns.
  // A working folder on another volume than the program needs a copy.
  if (MoveFileExW(build, exe, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
    return 1;
  // A copy that failed half-way may have left part of the build there.
  MoveFileExW(aside, exe, MOVEFILE_REPLACE_EXISTING);
  return 0;
}

int start_new_build(const char *exe_path, int *exit_code) {
  wchar_t *exe = exe_room;
  if (!wide_of(exe_path, exe, PATH_ROOM))
    return 0;
  // The same arguments as this run; CreateProcessW may write into its copy.
  const wchar_t *line = GetCommandLineW();
  size_t length = wcslen(line) + 1;
  wchar_t *arguments = static_cast<wchar_t *>(malloc(length * sizeof(wchar_t)));
  if (!arguments)
    return 0;
  wmemcpy(arguments, line, length);

  _putenv(SET_MARK);
  // This process's three standard handles, its input among them, and
  // nothing else; in this console, so the user's window stays; in no job,
  // since the new build is the user's run. No folder: it starts in this one.
  child_setup setup = {exe, arguments, NULL, NULL, NULL, NULL};
  HANDLE child = start_child(&setup);
  free(arguments);
  if (!child) {
    _putenv(CLEAR_MARK);
    return 0;
  }
  // Ctrl+C reaches every process on the console: the new build ends by it
  // as any run does, and this one stays to pass its exit code on. Set only
  // now, so that the new build does not inherit it.
  SetConsoleCtrlHandler(NULL, TRUE);
  WaitForSingleObject(child, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child, &code);
  CloseHandle(child);
  *exit_code = static_cast<int>(code);
  return 1;
}

int take_hand_over_mark(void) {
  int marked = getenv(HAND_OVER_MARK) != nullptr;
  _putenv(CLEAR_MARK);
  return marked;
}

void remove_replaced_build(void) {
  // Fails while the old build still runs, waiting for this one.
  if (own_image_path(exe_room) && replaced_build_path(exe_room, aside_room))
    DeleteFileW(aside_room);
}
