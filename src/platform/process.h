// Child processes, always started through the platform's command interpreter.
#pragma once

#include <cstddef>
#include <cstdio>

/// The folder where Windows keeps its own programs (GetSystemDirectoryW), in
/// UTF-8; an empty text on POSIX, whose tools are found on PATH. 0 when it
/// cannot be read or does not fit.
int system_folder(char *buf, size_t size);

/// Runs `line` and waits for it, without a bound: for the console's own
/// commands ("pause" waits for the user), which share the program's
/// standard input. Returns the command's exit status,
/// or a non-zero value when the interpreter could not be started or the
/// command did not end normally. A command ended by an interrupt from the
/// terminal (SIGINT, SIGQUIT) ends the program by the same signal; on Windows
/// the console's Ctrl+C reaches the program itself.
int run_command(const char *line);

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
};

/// What a bounded command may take: `seconds` whole, or without a bound on
/// its time when 0 (a watch then bounds it). `watched_path`, when not null,
/// is a file the command writes; it may hold at most `max_bytes`, checked
/// while the command runs (about ten times a second) and once more after it
/// ended. `watch`, when not null, is told each size seen while the command
/// runs, with the milliseconds since it started and `watch_context`, and
/// ends the command as too slow by returning 1 (else 0). `outlives`
/// is 1 only for a command whose tree is meant to outlive the program (the
/// device tool's server start): on Windows every other command's job ends
/// its whole tree when the call is over and however the program ends.
struct command_bounds {
  int seconds;
  const char *watched_path;
  unsigned long long max_bytes;
  int (*watch)(unsigned long long bytes, long long elapsed_ms, void *context);
  void *watch_context;
  int outlives;
};

/// Runs `line` through the interpreter as a tree of its own (a process group
/// on POSIX, a job object on Windows) and waits for it within `bounds`. Its
/// standard input is the null device, whatever the program's is: no tool
/// takes the user's menu choice or waits for input that never ends. Its line
/// discards its output; on Windows its interpreter gets the null device for
/// that too, so that nothing it starts holds the program's output open. When
/// it passes them, the interpreter and everything it started are ended and
/// gone before this returns, so nothing of it is left running or writing; a
/// command that ends in time leaves alone what it started to outlive it only
/// when `bounds->outlives` says so (on POSIX, always). An interrupt or
/// hang-up that reaches the program meanwhile ends the tree and then the
/// program by the same signal. `status` gets the exit status of a command
/// that ended; it may be null.
command_end run_bounded_command(const char *line, const command_bounds *bounds, int *status);

/// As run_bounded_command, with a pipe on the command's standard output:
/// the first `size` bytes of what it writes go to `buf` (the rest is read and
/// dropped), their count to *length. The command has ended in time only when
/// its output is at its end and the interpreter has ended; what it wrote is
/// worth nothing otherwise.
command_end read_bounded_command(const char *line, int seconds, char *buf, size_t size,
                                 size_t *length);
