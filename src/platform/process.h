// Child processes, always started through the platform's command interpreter.
#pragma once

#include <cstdio>

/// The command-line and path syntax that this build's interpreter speaks.
enum host_kind { HOST_POSIX, HOST_WINDOWS };
extern const host_kind THIS_HOST;

/// Runs `line` and waits for it. Returns the command's exit status, or a
/// non-zero value when the interpreter could not be started or the command
/// did not end normally. A command ended by an interrupt from the terminal
/// (SIGINT, SIGQUIT) ends the program by the same signal; on Windows the
/// console's Ctrl+C reaches the program itself.
int run_command(const char *line);

/// Starts `line` with a pipe on its standard output, open for reading.
/// Returns nullptr when the pipe cannot be opened.
FILE *open_command_pipe(const char *line);

/// Closes a pipe from open_command_pipe, waiting for the command to end;
/// an interrupted command ends the program as in run_command.
void close_command_pipe(FILE *pipe);
