#include "platform/process.h"

#include <cstdlib>

const host_kind THIS_HOST = HOST_WINDOWS;

// The C runtime starts every line through the command interpreter (COMSPEC).
// The child writes straight to the inherited handles, so what this process
// still holds in its buffer must be out first.

int run_command(const char *line) {
  fflush(stdout);
  // -1 when the interpreter could not be started, else its exit status.
  return system(line);
}

FILE *open_command_pipe(const char *line) {
  fflush(stdout);
  return _popen(line, "r");
}

void close_command_pipe(FILE *pipe) {
  _pclose(pipe);
}
