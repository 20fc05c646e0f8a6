// The one place where the Windows build starts and waits for a child
// process: the commands, the console's commands and the hand-over to a new
// build all come here, so that what a child inherits, where its input comes
// from and which job holds it are decided once. For the platform layer's
// Win32 files; the handles are Win32 HANDLEs.
#pragma once

/// What a child gets. A null handle stands for the program's own standard
/// handle of that kind.
struct child_setup {
  /// The image to start, by its full path; null: the first word of `line`.
  const wchar_t *program;
  /// The whole command line; CreateProcessW may write into it.
  wchar_t *line;
  void *input;
  void *output;
  void *error;
  /// The job that the child and everything it starts belong to, or null.
  void *job;
};

/// Starts the child suspended, puts it in its job, and lets it run, in this
/// console. It inherits its three standard handles and nothing else of this
/// process (PROC_THREAD_ATTRIBUTE_HANDLE_LIST); the program's own standard
/// handles are inheritable only during this call, so that nothing started
/// later (cmd, the device tool, the server it leaves running) holds the
/// program's output open. Returns the process handle, or null when it
/// cannot start (GetLastError tells why).
void *start_child(const child_setup *setup);

/// Waits up to `ms` (INFINITE: without a bound) for the child `process` to
/// end. Its exit code (1 when it cannot be read), or -1 while it still runs.
/// The handle stays open.
int wait_child(void *process, unsigned long ms);

/// Runs `line` through the interpreter and waits for it, without a bound:
/// for the console's own commands ("pause" waits for the user), which share
/// the program's console and standard handles. Returns the command's exit
/// code, or -1 when the interpreter could not be started. The console's
/// Ctrl+C reaches the program itself.
int run_command(const char *line);
