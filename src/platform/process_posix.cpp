#include "platform/process.h"

#include <cstdlib>
#include <sys/wait.h>

const host_kind THIS_HOST = HOST_POSIX;

int run_command(const char *line) {
  int status = system(line);
  if (status == -1)
    return -1;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

FILE *open_command_pipe(const char *line) {
  return popen(line, "r");
}

void close_command_pipe(FILE *pipe) {
  pclose(pipe);
}
