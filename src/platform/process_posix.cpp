#include "platform/process.h"

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>

const host_kind THIS_HOST = HOST_POSIX;

namespace {

// system() ignores SIGINT and SIGQUIT in the caller while the child runs, so
// Ctrl+C at the terminal kills only the child and the run would go on with
// the next step. A Windows console delivers Ctrl+C to the program as well;
// end the same way, through the console's restorers when they are installed.
void end_with_interrupted_child(int status) {
  if (status == -1 || !WIFSIGNALED(status))
    return;
  int sig = WTERMSIG(status);
  if (sig != SIGINT && sig != SIGQUIT)
    return;
  raise(sig);
  // Still here: the signal was ignored (the program was started so).
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int run_command(const char *line) {
  int status = system(line);
  if (status == -1)
    return -1;
  end_with_interrupted_child(status);
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

FILE *open_command_pipe(const char *line) {
  return popen(line, "r");
}

void close_command_pipe(FILE *pipe) {
  end_with_interrupted_child(pclose(pipe));
}
