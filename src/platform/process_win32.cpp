#include "platform/process.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process_win32.h"
#include "platform/system_tools.h"
#include "platform/wide_win32.h"

namespace {

// How often a watched file's size is looked at while the command runs.
const DWORD WATCH_MS = 100;
// How long the pipe's reader may take to notice that the tree has gone.
const DWORD READER_GRACE_MS = 5000;
// How long an ended job's processes may take to be gone.
const ULONGLONG GONE_MS = 5000;

// The system folder in UTF-16, without a separator at its end.
int wide_system_folder(wchar_t *out, UINT room) {
  UINT n = GetSystemDirectoryW(out, room);
  if (n == 0 || n >= room)
    return 0;
  if (out[n - 1] == L'\\')
    out[n - 1] = L'\0';
  return 1;
}

// COMSPEC, when it names an existing program (a .exe) by its full path
// (and holds no quote, which would end its quoting on the line). A
// relative one would run a cmd.exe planted in the working folder (the
// Downloads folder, say); one that names no file, or a file that is no
// program (C:\Windows\win.ini), would fail every command for good.
int usable_comspec(const wchar_t *comspec) {
  // Three UTF-8 bytes at most for each UTF-16 unit.
  const size_t UTF8_ROOM = PATH_ROOM * 3;
  char *utf8 = static_cast<char *>(malloc(UTF8_ROOM));
  DWORD attributes = GetFileAttributesW(comspec);
  size_t n = wcslen(comspec);
  int usable = utf8 && utf8_of(comspec, utf8, UTF8_ROOM) && is_absolute_windows_path(utf8) &&
               !strchr(utf8, '"') && n > 4 && _wcsicmp(comspec + n - 4, L".exe") == 0 &&
               attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  free(utf8);
  return usable;
}

// The interpreter named by COMSPEC, as the C runtime's system() takes it,
// when it is usable, else the system folder's cmd.exe by its full path: a
// bare name would be looked for in the program's folder and the working
// folder first. Its arguments are format_interpreter_arguments's.
wchar_t *interpreter_line(const char *line) {
  wchar_t *comspec = new_path_buffer();
  DWORD n = comspec ? GetEnvironmentVariableW(L"COMSPEC", comspec, PATH_ROOM) : 0;
  int named = comspec && n > 0 && n < PATH_ROOM && usable_comspec(comspec);
  if (comspec && !named) {
    named = wide_system_folder(comspec, PATH_ROOM - 8);
    if (named)
      wcscat(comspec, L"\\cmd.exe");
  }
  size_t room = strlen(line) + 32;
  char *arguments = named ? static_cast<char *>(malloc(room)) : nullptr;
  // The program's own texts, which hold no bytes that are no UTF-8; should
  // one ever, the command still runs, with U+FFFD in its place.
  wchar_t *wide = arguments && format_interpreter_arguments(arguments, room, line)
                      ? wide_of(arguments, REPLACE_BAD_UTF8)
                      : nullptr;
  size_t size = wide ? wcslen(comspec) + wcslen(wide) + 8 : 0;
  wchar_t *full = wide ? static_cast<wchar_t *>(malloc(sizeof(wchar_t) * size)) : nullptr;
  if (full)
    _snwprintf(full, size, L"\"%ls\" %ls", comspec, wide);
  free(wide);
  free(arguments);
  free(comspec);
  return full;
}

// The null device, for a child's standard handles.
HANDLE open_null_device(void) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

int usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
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

// Below INFINITE, which a wait would take as no bound at all.
DWORD ms_left(ULONGLONG deadline) {
  ULONGLONG now = GetTickCount64();
  if (now >= deadline)
    return 0;
  return deadline - now < 0x7fffffffULL ? static_cast<DWORD>(deadline - now) : 0x7fffffffu;
}

// What a call bounds its command by: `seconds` whole (none when 0), the
// file of a download when there is one, and whether its tree is meant to
// outlive the program.
struct bounds {
  int seconds;
  const download_bounds *download;
  int outlives;
};

// Looks at a download's file, if any: COMMAND_TOO_LARGE when it has grown
// past its cap, COMMAND_TOO_SLOW when its judge says so, else COMMAND_ENDED.
command_end look_at_download(const bounds *b, long long elapsed_ms) {
  if (!b->download)
    return COMMAND_ENDED;
  wchar_t *path = wide_of(b->download->path, REFUSE_BAD_UTF8);
  WIN32_FILE_ATTRIBUTE_DATA data;
  unsigned long long size = 0;
  if (path && GetFileAttributesExW(path, GetFileExInfoStandard, &data))
    size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  free(path);
  if (size > b->download->max_bytes)
    return COMMAND_TOO_LARGE;
  if (b->download->judge && b->download->judge(size, elapsed_ms, b->download->context))
    return COMMAND_TOO_SLOW;
  return COMMAND_ENDED;
}

// Waits (bounded) until no process of `job` runs any more: a terminated job
// still has members for a moment, and a file they write may not be removed
// before they are gone.
void wait_until_empty(HANDLE job) {
  ULONGLONG until = GetTickCount64() + GONE_MS;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
  while (QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr) &&
         info.ActiveProcesses > 0 && GetTickCount64() < until)
    Sleep(10);
}

// A job for one command. Kill-on-close ends its whole tree when the job's
// last handle closes: when the call is over, and however the program ends
// (a crash, Task Manager, a closed window), so that no transfer goes on
// writing after it. Only a command whose tree is meant to outlive the
// program (the device tool's server) gets a job without that limit.
HANDLE command_job(int outlives) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job || outlives)
    return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  memset(&limits, 0, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// A started command: the interpreter, the job that holds its tree, and the
// thread that reads its output when there is a pipe.
struct running {
  HANDLE job;
  HANDLE process;
  HANDLE thread;
  pipe_reader *reader;
};

// The start: the interpreter in a job of its own, its input the null
// device. With a reader, `out` is the write end of its pipe (closed here)
// and the command's errors go where the program's go; without one, the
// line discards the command's output and the interpreter gets the null
// device for both, so that no handle of the program's reaches what the tool
// starts. 0 when it could not start; nothing is left open then.
int start_tree(const char *line, const bounds *b, HANDLE out, pipe_reader *reader, running *tree) {
  tree->job = command_job(b->outlives);
  tree->process = nullptr;
  tree->thread = nullptr;
  tree->reader = reader;
  HANDLE null_device = open_null_device();
  wchar_t *command = usable(null_device) ? interpreter_line(line) : nullptr;
  if (command) {
    child_setup setup = {nullptr, command, null_device, reader ? out : null_device,
                         reader ? nullptr : null_device, tree->job};
    tree->process = start_child(&setup);
  }
  free(command);
  if (usable(null_device))
    CloseHandle(null_device);
  // Only the child may hold the write end now, so that the reader sees the
  // end of the output once the tree has closed it.
  if (reader)
    CloseHandle(out);
  if (tree->process && reader) {
    tree->thread = CreateThread(nullptr, 0, read_pipe, reader, 0, nullptr);
    if (!tree->thread) {
      if (tree->job)
        TerminateJobObject(tree->job, 1);
      TerminateProcess(tree->process, 1);
      WaitForSingleObject(tree->process, READER_GRACE_MS);
      CloseHandle(tree->process);
      tree->process = nullptr;
    }
  }
  if (tree->process)
    return 1;
  if (reader)
    CloseHandle(reader->pipe);
  if (tree->job)
    CloseHandle(tree->job);
  return 0;
}

// The wait: until the interpreter has ended and the reader (when there is
// one) has the whole output, the bound passes, or the download's watch ends
// it. COMMAND_ENDED, or why the tree must be ended.
command_end wait_for_tree(const running *tree, const bounds *b) {
  ULONGLONG start = GetTickCount64();
  // Without a bound of its own a command is bounded by its watch alone.
  ULONGLONG deadline = b->seconds > 0 ? start + static_cast<ULONGLONG>(b->seconds) * 1000 : ~0ULL;
  for (;;) {
    DWORD wait = ms_left(deadline);
    if (b->download && wait > WATCH_MS)
      wait = WATCH_MS;
    DWORD got = WaitForSingleObject(tree->process, wait);
    command_end result = look_at_download(b, static_cast<long long>(GetTickCount64() - start));
    // A transfer that has ended whole is not too slow any more.
    if (result == COMMAND_TOO_SLOW && got == WAIT_OBJECT_0)
      result = COMMAND_ENDED;
    if (result != COMMAND_ENDED)
      return result;
    if (got == WAIT_OBJECT_0)
      break;
    if (got != WAIT_TIMEOUT || ms_left(deadline) == 0)
      return COMMAND_TIMED_OUT;
  }
  // The output ends when every holder of the pipe's write end has closed it,
  // which a process the command left behind may never do.
  if (tree->thread && WaitForSingleObject(tree->thread, ms_left(deadline)) != WAIT_OBJECT_0)
    return COMMAND_TIMED_OUT;
  return COMMAND_ENDED;
}

// The end of a tree that passed its bounds: the whole job, gone before this
// returns.
void end_tree(const running *tree) {
  if (tree->job) {
    TerminateJobObject(tree->job, 1);
    wait_until_empty(tree->job);
  }
  TerminateProcess(tree->process, 1);
  WaitForSingleObject(tree->process, READER_GRACE_MS);
}

// Lets go of what the tree held, after the reader has stopped; a reader
// that does not stop turns an ended command into a timed-out one.
command_end close_tree(running *tree, command_end result, int *status) {
  if (tree->thread) {
    if (WaitForSingleObject(tree->thread, READER_GRACE_MS) != WAIT_OBJECT_0) {
      // A holder outside the job: stop the read itself. A reader that still
      // does not end keeps its buffer and handle for good.
      CancelSynchronousIo(tree->thread);
      if (WaitForSingleObject(tree->thread, READER_GRACE_MS) != WAIT_OBJECT_0) {
        tree->reader->abandoned = 1;
        if (result == COMMAND_ENDED)
          result = COMMAND_TIMED_OUT;
      }
    }
    CloseHandle(tree->thread);
  }
  if (tree->reader && !tree->reader->abandoned)
    CloseHandle(tree->reader->pipe);
  if (result == COMMAND_ENDED && status)
    *status = wait_child(tree->process, 0);
  CloseHandle(tree->process);
  if (tree->job)
    CloseHandle(tree->job);
  return result;
}

command_end run_in_job(const char *line, const bounds *b, HANDLE out, pipe_reader *reader, int *status) {
  running tree;
  if (!start_tree(line, b, out, reader, &tree))
    return COMMAND_NOT_STARTED;
  command_end result = wait_for_tree(&tree, b);
  if (result != COMMAND_ENDED)
    end_tree(&tree);
  return close_tree(&tree, result, status);
}

}  // namespace

int system_folder(char *buf, size_t size) {
  wchar_t *folder = new_path_buffer();
  int ok = folder && wide_system_folder(folder, PATH_ROOM) && utf8_of(folder, buf, size);
  free(folder);
  return ok;
}

void *start_child(const child_setup *setup) {
  HANDLE own[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                   GetStdHandle(STD_ERROR_HANDLE)};
  HANDLE given[3] = {setup->input ? setup->input : own[0], setup->output ? setup->output : own[1],
                     setup->error ? setup->error : own[2]};
  // Exactly the three standard handles, each once.
  HANDLE list[3];
  int count = 0;
  for (HANDLE h : given) {
    int seen = !usable(h);
    for (int i = 0; i < count; ++i)
      seen = seen || list[i] == h;
    if (!seen)
      list[count++] = h;
  }
  // A handle must be inheritable to be handed on; the program's own are so
  // only until the child has them.
  int marked[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (given[i] == own[i] && usable(own[i]))
      marked[i] = SetHandleInformation(own[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(malloc(size));
  int initialized = attributes && InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  // Where the list cannot be given, the child still gets only what is
  // inheritable, and nothing of the program's but these three is.
  int listed = initialized && count > 0 &&
               UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                         sizeof(HANDLE) * static_cast<size_t>(count), nullptr, nullptr);
  STARTUPINFOEXW startup;
  memset(&startup, 0, sizeof startup);
  startup.StartupInfo.cb = listed ? sizeof startup : sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = given[0];
  startup.StartupInfo.hStdOutput = given[1];
  startup.StartupInfo.hStdError = given[2];
  startup.lpAttributeList = listed ? attributes : nullptr;
  // The child writes straight to the handles, so what this process still
  // holds in its buffer must be out first.
  fflush(stdout);
  PROCESS_INFORMATION pi;
  DWORD flags = CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL started = CreateProcessW(setup->program, setup->line, nullptr, nullptr, count > 0, flags,
                                nullptr, nullptr, &startup.StartupInfo, &pi);
  if (!started && listed) {
    // A system that refuses one of the handles in the list (older ones did
    // so for console handles) still starts the child; it then gets what is
    // inheritable, and nothing of the program's but these three is.
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    started = CreateProcessW(setup->program, setup->line, nullptr, nullptr, count > 0,
                             CREATE_SUSPENDED, nullptr, nullptr, &startup.StartupInfo, &pi);
  }
  DWORD error = GetLastError();
  for (int i = 0; i < 3; ++i) {
    if (marked[i])
      SetHandleInformation(own[i], HANDLE_FLAG_INHERIT, 0);
  }
  if (initialized)
    DeleteProcThreadAttributeList(attributes);
  free(attributes);
  if (!started) {
    SetLastError(error);
    return nullptr;
  }
  // Outside a job (a Windows that cannot nest them) the command still runs;
  // a time-out then ends the interpreter alone.
  if (setup->job)
    AssignProcessToJobObject(setup->job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

int wait_child(void *process, unsigned long ms) {
  if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 1;
  return GetExitCodeProcess(process, &code) ? static_cast<int>(code) : 1;
}

int run_command(const char *line) {
  wchar_t *command = interpreter_line(line);
  if (!command)
    return -1;
  child_setup setup = {nullptr, command, nullptr, nullptr, nullptr, nullptr};
  HANDLE process = start_child(&setup);
  free(command);
  if (!process)
    return -1;
  int code = wait_child(process, INFINITE);
  CloseHandle(process);
  return code;
}

command_end run_bounded_command(const char *line, int seconds, int *status) {
  bounds b = {seconds, nullptr, 0};
  return run_in_job(line, &b, nullptr, nullptr, status);
}

command_end run_lasting_command(const char *line, int seconds, int *status) {
  bounds b = {seconds, nullptr, 1};
  return run_in_job(line, &b, nullptr, nullptr, status);
}

command_end run_download_command(const char *line, const download_bounds *download, int *status) {
  bounds b = {0, download, 0};
  return run_in_job(line, &b, nullptr, nullptr, status);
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
  bounds b = {seconds, nullptr, 0};
  command_end result = run_in_job(line, &b, write_end, reader, nullptr);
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
