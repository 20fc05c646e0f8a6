#include "platform/process.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "system_tools.h"

const host_kind THIS_HOST = HOST_WINDOWS;

namespace {

// How often a watched file's size is looked at while the command runs.
const DWORD WATCH_MS = 100;
// How long the pipe's reader may take to notice that the tree has gone.
const DWORD READER_GRACE_MS = 5000;

wchar_t *wide_of(const char *text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 0)
    return nullptr;
  wchar_t *wide = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * static_cast<size_t>(n)));
  if (wide && MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, n) != n) {
    free(wide);
    return nullptr;
  }
  return wide;
}

// The system folder in UTF-16, without a separator at its end.
int wide_system_folder(wchar_t *out, UINT room) {
  UINT n = GetSystemDirectoryW(out, room);
  if (n == 0 || n >= room)
    return 0;
  if (out[n - 1] == L'\\')
    out[n - 1] = L'\0';
  return 1;
}

// The interpreter named by COMSPEC, as the C runtime's system() takes it,
// else the system folder's cmd.exe by its full path: a bare name would be
// looked for in the program's folder and the working folder first. Its
// arguments are format_interpreter_arguments's.
wchar_t *interpreter_line(const char *line) {
  wchar_t comspec[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"COMSPEC", comspec, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    if (!wide_system_folder(comspec, MAX_PATH - 8))
      return nullptr;
    wcscat(comspec, L"\\cmd.exe");
  }
  size_t room = strlen(line) + 32;
  char *arguments = static_cast<char *>(malloc(room));
  if (!arguments)
    return nullptr;
  wchar_t *wide = format_interpreter_arguments(arguments, room, line) ? wide_of(arguments) : nullptr;
  free(arguments);
  if (!wide)
    return nullptr;
  size_t size = wcslen(comspec) + wcslen(wide) + 8;
  wchar_t *full = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * size));
  if (full)
    _snwprintf(full, size, L"\"%ls\" %ls", comspec, wide);
  free(wide);
  return full;
}

// The child's standard handles must be inheritable to reach it.
HANDLE inheritable(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE)
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

// The null device, for a child's standard input.
HANDLE open_null_device(void) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                     0, nullptr);
}

// Starts `line` through the interpreter, suspended, in `job` when that is not
// null (so that everything it starts is in the job too), then lets it run.
// Its standard input is `in` when that is not null, else the program's; its
// standard output `out` when that is not null. 0 when it cannot start.
int start_interpreter(const char *line, HANDLE job, HANDLE in, HANDLE out, PROCESS_INFORMATION *pi) {
  wchar_t *command = interpreter_line(line);
  if (!command)
    return 0;
  STARTUPINFOW si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in ? in : inheritable(GetStdHandle(STD_INPUT_HANDLE));
  si.hStdOutput = out ? out : inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
  si.hStdError = inheritable(GetStdHandle(STD_ERROR_HANDLE));
  // The child writes straight to the inherited handles, so what this
  // process still holds in its buffer must be out first.
  fflush(stdout);
  BOOL started = CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                nullptr, nullptr, &si, pi);
  free(command);
  if (!started)
    return 0;
  // Outside a job (a Windows that cannot nest them) the command still runs;
  // a time-out then ends the interpreter alone.
  if (job)
    AssignProcessToJobObject(job, pi->hProcess);
  ResumeThread(pi->hThread);
  CloseHandle(pi->hThread);
  return 1;
}

// What the pipe's reader thread shares with the waiting thread. It lives on
// the heap: a reader that cannot be stopped keeps it for good.
struct pipe_reader {
  HANDLE pipe;
  char *buf;
  size_t size;
  size_t length;
  // Set when the thread could not be stopped and owns all of this for good.
  int abandoned;
};

DWORD WINAPI read_pipe(void *arg) {
  pipe_reader *reader = static_cast<pipe_reader *>(arg);
  char piece[4096];
  DWORD got;
  while (ReadFile(reader->pipe, piece, sizeof piece, &got, nullptr) && got > 0) {
    for (DWORD i = 0; i < got && reader->length < reader->size; ++i)
      reader->buf[reader->length++] = piece[i];
  }
  return 0;
}

DWORD ms_left(ULONGLONG deadline) {
  ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// Looks at the watched file, if any: 1 when it has grown past its cap.
int too_large(const command_bounds *bounds, long long elapsed_ms) {
  if (!bounds->watched_path)
    return 0;
  wchar_t *path = wide_of(bounds->watched_path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  unsigned long long size = 0;
  if (path && GetFileAttributesExW(path, GetFileExInfoStandard, &data))
    size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  free(path);
  if (size > bounds->max_bytes)
    return 1;
  if (bounds->watch)
    bounds->watch(size, elapsed_ms, bounds->watch_context);
  return 0;
}

// One function owns the deadline: it starts the tree in a job, waits for it
// within the bounds (and for the reader of its output, when there is one),
// ends the whole job when it passes them, and collects the result. The job
// has no kill-on-close limit: what a command that ended in time left running
// (the device tool's server) is meant to outlive it. With a reader, `out` is
// the write end of its pipe; both ends are closed here.
command_end run_in_job(const char *line, const command_bounds *bounds, HANDLE out,
                       pipe_reader *reader, int *status) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  PROCESS_INFORMATION pi;
  HANDLE null_input = open_null_device();
  int started = null_input != INVALID_HANDLE_VALUE &&
                start_interpreter(line, job, null_input, out, &pi);
  if (null_input != INVALID_HANDLE_VALUE)
    CloseHandle(null_input);
  // Only the child may hold the write end now, so that the reader sees the
  // end of the output once the tree has closed it.
  if (reader)
    CloseHandle(out);
  HANDLE thread = nullptr;
  if (started && reader) {
    thread = CreateThread(nullptr, 0, read_pipe, reader, 0, nullptr);
    if (!thread) {
      if (job)
        TerminateJobObject(job, 1);
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, READER_GRACE_MS);
      CloseHandle(pi.hProcess);
      started = 0;
    }
  }
  if (!started) {
    if (reader)
      CloseHandle(reader->pipe);
    if (job)
      CloseHandle(job);
    return COMMAND_NOT_STARTED;
  }

  ULONGLONG start = GetTickCount64();
  ULONGLONG deadline = start + static_cast<ULONGLONG>(bounds->seconds) * 1000;
  command_end result = COMMAND_ENDED;
  for (;;) {
    DWORD wait = ms_left(deadline);
    if (bounds->watched_path && wait > WATCH_MS)
      wait = WATCH_MS;
    DWORD got = WaitForSingleObject(pi.hProcess, wait);
    if (too_large(bounds, static_cast<long long>(GetTickCount64() - start))) {
      result = COMMAND_TOO_LARGE;
      break;
    }
    if (got == WAIT_OBJECT_0)
      break;
    if (got != WAIT_TIMEOUT || ms_left(deadline) == 0) {
      result = COMMAND_TIMED_OUT;
      break;
    }
  }
  // The output ends when every holder of the pipe's write end has closed it,
  // which a process the command left behind may never do.
  if (result == COMMAND_ENDED && thread && WaitForSingleObject(thread, ms_left(deadline)) != WAIT_OBJECT_0)
    result = COMMAND_TIMED_OUT;
  if (result != COMMAND_ENDED) {
    if (job)
      TerminateJobObject(job, 1);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, READER_GRACE_MS);
  }
  if (thread) {
    if (WaitForSingleObject(thread, READER_GRACE_MS) != WAIT_OBJECT_0) {
      // A holder outside the job: stop the read itself. A reader that still
      // does not end keeps its buffer and handle for good.
      CancelSynchronousIo(thread);
      if (WaitForSingleObject(thread, READER_GRACE_MS) != WAIT_OBJECT_0) {
        reader->abandoned = 1;
        if (result == COMMAND_ENDED)
          result = COMMAND_TIMED_OUT;
      }
    }
    CloseHandle(thread);
  }
  if (reader && !reader->abandoned)
    CloseHandle(reader->pipe);
  DWORD code = 1;
  if (result == COMMAND_ENDED && status)
    *status = GetExitCodeProcess(pi.hProcess, &code) ? static_cast<int>(code) : 1;
  CloseHandle(pi.hProcess);
  if (job)
    CloseHandle(job);
  return result;
}

}  // namespace

int system_folder(char *buf, size_t size) {
  wchar_t folder[MAX_PATH];
  return size > 0 && size <= 0x7fffffff && wide_system_folder(folder, MAX_PATH) &&
         WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, folder, -1, buf, static_cast<int>(size),
                             nullptr, nullptr) > 0;
}

int run_command(const char *line) {
  PROCESS_INFORMATION pi;
  if (!start_interpreter(line, nullptr, nullptr, nullptr, &pi))
    return -1;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

command_end run_bounded_command(const char *line, const command_bounds *bounds, int *status) {
  return run_in_job(line, bounds, nullptr, nullptr, status);
}

command_end read_bounded_command(const char *line, int seconds, char *buf, size_t size,
                                 size_t *length) {
  *length = 0;
  pipe_reader *reader = static_cast<pipe_reader *>(malloc(sizeof(pipe_reader)));
  char *room = static_cast<char *>(malloc(size ? size : 1));
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!reader || !room || !CreatePipe(&read_end, &write_end, &sa, 0)) {
    free(reader);
    free(room);
    return COMMAND_NOT_STARTED;
  }
  // The program's end stays with the program.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  reader->pipe = read_end;
  reader->buf = room;
  reader->size = size;
  reader->length = 0;
  reader->abandoned = 0;
  command_bounds bounds = {seconds, nullptr, 0, nullptr, nullptr};
  command_end result = run_in_job(line, &bounds, write_end, reader, nullptr);
  if (reader->abandoned)
    return result;
  if (result == COMMAND_ENDED) {
    memcpy(buf, room, reader->length);
    *length = reader->length;
  }
  free(room);
  free(reader);
  return result;
}
