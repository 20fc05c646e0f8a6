// Child processes, always started through the platform's command interpreter.
// Every command that the core starts is bounded and runs as a tree of its own
// (a process group on POSIX, a job object on Windows) with the null device
// as its standard input: no tool takes the user's menu choice from a pipe or
// waits for input that never ends. When a command passes its bound, the
// interpreter and everything it started are ended and gone before the call
// returns, so nothing of it is left running or writing: on POSIX no process
// of its group runs any more (a zombie that its parent has yet to reap runs
// nothing; a process stuck in the kernel is waited for 5 s at most); on
// Windows the job has been terminated.
#pragma once

#include <cstddef>

/// The folder where Windows keeps its own programs (GetSystemDirectoryW), in
/// UTF-8; an empty text on POSIX, whose tools are found on PATH. 0 when it
/// cannot be read or does not fit.
int system_folder(char *buf, size_t size);

/// How a bounded command went.
enum command_end {
  /// It ended within its bound; its exit status is in *status.
  COMMAND_ENDED,
  /// The interpreter could not be started (or, for a pipe, the pipe made).
  COMMAND_NOT_STARTED,
  /// It passed its bound; it and everything it started have been ended.
  COMMAND_TIMED_OUT,
  /// The watched file grew past its cap; the whole tree has been ended.
  COMMAND_TOO_LARGE,
  /// Its watch judged it too slow; the whole tree has been ended.
  COMMAND_TOO_SLOW,
  /// An interrupt or hang-up reached the program meanwhile: the tree has been
  /// ended, and the program was sent the same signal, which it did not end
  /// by (POSIX only; on Windows Ctrl+C ends the program itself).
  COMMAND_INTERRUPTED,
};

/// Runs `line`, whose line discards its output, for at most `seconds`; its
/// whole tree is ended when the call is over (on Windows also however the
/// program ends). On Windows its interpreter gets the null device for its
/// output too, so that nothing it starts holds the program's output open.
/// `status` gets the exit status of a command that ended; it may be null.
command_end run_bounded_command(const char *line, int seconds, int *status);

/// As run_bounded_command, for a command whose tree is meant to outlive the
/// call and the program (the device tool's server start): only a command
/// that passes its bound is ended.
command_end run_lasting_command(const char *line, int seconds, int *status);

/// As run_bounded_command, with a pipe on the command's standard output:
/// the first `size` bytes of what it writes go to `buf` (the rest is read and
/// dropped), their count to *length. The command has ended in time only when
/// its output is at its end and the interpreter has ended; what it wrote is
/// worth nothing otherwise.
command_end read_bounded_command(const char *line, int seconds, char *buf, size_t size,
                                 size_t *length);

/// What a download may take: the file at `path`, which its command writes,
/// may hold at most `max_bytes`, checked while the command runs (about ten
/// times a second) and once more after it ended. `judge`, when not null, is
/// told each size seen while the command runs, with the milliseconds since
/// it started and `context`, and ends the command as too slow by returning
/// 1 (else 0); a command that has ended whole is never too slow.
struct download_bounds {
  const char *path;
  unsigned long long max_bytes;
  int (*judge)(unsigned long long bytes, long long elapsed_ms, void *context);
  void *context;
};

/// Runs the transfer `line`, which discards its output, bounded by `bounds`
/// alone: however long it takes while its judge lets it go on. Otherwise as
/// run_bounded_command.
command_end run_download_command(const char *line, const download_bounds *bounds, int *status);
