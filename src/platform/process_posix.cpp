#include "platform/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

int exit_status_of(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A bounded command runs in a process group of its own, so that the group
// can be ended whole. The terminal then no longer sends it Ctrl+C or a
// hang-up, only to the program: these signals are passed on to the group,
// and the program ends by them once the group is gone.
const int ENDING_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
const int ENDING_COUNT = sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0];
// How long the group has after SIGTERM (or a passed-on signal) before SIGKILL.
const int GRACE_MS = 500;
// How often a watched file's size is looked at while nothing else happens.
const int WATCH_MS = 100;

volatile sig_atomic_t running_group = 0;
volatile sig_atomic_t ending_signal = 0;
// Written by the handlers so that the wait's poll() wakes up at once.
int wake_pipe[2] = {-1, -1};

void wake(void) {
  int saved = errno;
  ssize_t ignored = write(wake_pipe[1], "", 1);
  (void)ignored;
  errno = saved;
}

void on_child(int) {
  wake();
}

void on_ending(int sig) {
  if (!ending_signal)
    ending_signal = sig;
  if (running_group > 0)
    kill(-static_cast<pid_t>(running_group), sig);
  wake();
}

struct handlers {
  struct sigaction ending[ENDING_COUNT];
  struct sigaction child;
};

int open_wake_pipe(void) {
  if (wake_pipe[0] >= 0)
    return 1;
  int fds[2];
  if (pipe(fds) != 0)
    return 0;
  for (int fd : fds) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  wake_pipe[0] = fds[0];
  wake_pipe[1] = fds[1];
  return 1;
}

void install_handlers(handlers *saved) {
  ending_signal = 0;
  struct sigaction act = {};
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  for (int i = 0; i < ENDING_COUNT; ++i) {
    sigaction(ENDING_SIGNALS[i], nullptr, &saved->ending[i]);
    // A signal the program was started to ignore stays ignored.
    if (saved->ending[i].sa_handler == SIG_IGN)
      continue;
    act.sa_handler = on_ending;
    sigaction(ENDING_SIGNALS[i], &act, nullptr);
  }
  act.sa_handler = on_child;
  act.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &act, &saved->child);
}

void restore_handlers(const handlers *saved) {
  for (int i = 0; i < ENDING_COUNT; ++i)
    sigaction(ENDING_SIGNALS[i], &saved->ending[i], nullptr);
  sigaction(SIGCHLD, &saved->child, nullptr);
}

// Starts `line` through /bin/sh as the leader of a new process group, its
// standard output on `out_fd` when that is not -1. -1 when it cannot start.
// posix_spawn, as system() does: a fork of the program would cost a few
// milliseconds more for each of its commands.
pid_t start_in_group(const char *line, int out_fd) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0)
    return -1;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return -1;
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // None of the program's bounded commands wants input: a tool that reads
  // it would take the user's menu choice from a pipe, and from the
  // background group a read of the terminal would stop it until its bound.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char *argv[] = {sh, dash_c, const_cast<char *>(line), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void drain_wake_pipe(void) {
  char buf[64];
  while (read(wake_pipe[0], buf, sizeof buf) > 0) {
  }
}

// Whether the group's leader has ended, without reaping it: while it is
// unreaped, its group id cannot go to another process.
int leader_ended(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Ends the whole group with `sig` and, after a short grace, SIGKILL, then
// reaps the leader.
void end_group(pid_t pid, int sig) {
  kill(-pid, sig);
  long long until = now_ms() + GRACE_MS;
  while (!leader_ended(pid)) {
    long long left = until - now_ms();
    if (left <= 0)
      break;
    struct pollfd wake_fd = {wake_pipe[0], POLLIN, 0};
    poll(&wake_fd, 1, static_cast<int>(left));
    drain_wake_pipe();
  }
  kill(-pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Looks at the watched file, if any: COMMAND_TOO_LARGE when it has grown
// past its cap, COMMAND_TOO_SLOW when the watch says so, else COMMAND_ENDED.
command_end look_at_watched_file(const command_bounds *bounds, long long elapsed_ms) {
  if (!bounds->watched_path)
    return COMMAND_ENDED;
  struct stat st;
  unsigned long long size = stat(bounds->watched_path, &st) == 0
                                ? static_cast<unsigned long long>(st.st_size) : 0;
  if (size > bounds->max_bytes)
    return COMMAND_TOO_LARGE;
  if (bounds->watch && bounds->watch(size, elapsed_ms, bounds->watch_context))
    return COMMAND_TOO_SLOW;
  return COMMAND_ENDED;
}

// One function owns the deadline: it starts the tree, waits for it within
// the bounds (reading its output when `out` is given), ends it whole when it
// passes them, and reaps it. `out_fd` is the read end of the output pipe, or
// -1; `write_fd` its write end, which the child gets.
command_end run_in_group(const char *line, const command_bounds *bounds, int out_fd, int write_fd,
                         char *buf, size_t size, size_t *length, int *status) {
  if (!open_wake_pipe())
    return COMMAND_NOT_STARTED;
  fflush(stdout);
  handlers saved;
  install_handlers(&saved);
  pid_t pid = start_in_group(line, write_fd);
  if (write_fd >= 0)
    close(write_fd);
  if (pid < 0) {
    restore_handlers(&saved);
    return COMMAND_NOT_STARTED;
  }
  running_group = pid;
  // A signal that came before the group was known has not reached it yet.
  if (ending_signal)
    kill(-pid, ending_signal);

  long long started = now_ms();
  // Without a bound of its own a command is bounded by its watch alone.
  long long deadline = bounds->seconds > 0 ? started + static_cast<long long>(bounds->seconds) * 1000
                                           : LLONG_MAX;
  int ended = 0;
  int wait_status = 0;
  command_end result = COMMAND_ENDED;
  for (;;) {
    if (ending_signal)
      break;
    if (!ended && waitpid(pid, &wait_status, WNOHANG) == pid)
      ended = 1;
    result = look_at_watched_file(bounds, now_ms() - started);
    // A transfer that has ended whole is not too slow any more.
    if (result == COMMAND_TOO_SLOW && ended)
      result = COMMAND_ENDED;
    if (result != COMMAND_ENDED)
      break;
    if (ended && out_fd < 0)
      break;
    long long left = deadline - now_ms();
    if (left <= 0) {
      result = COMMAND_TIMED_OUT;
      break;
    }
    struct pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {out_fd, POLLIN, 0}};
    int wait_ms = static_cast<int>(left < 3600000 ? left : 3600000);
    if (bounds->watched_path && wait_ms > WATCH_MS)
      wait_ms = WATCH_MS;
    poll(fds, out_fd >= 0 ? 2 : 1, wait_ms);
    drain_wake_pipe();
    if (out_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char piece[4096];
      ssize_t got = read(out_fd, piece, sizeof piece);
      if (got > 0) {
        for (ssize_t i = 0; i < got && *length < size; ++i)
          buf[(*length)++] = piece[i];
      } else if (got == 0 || errno != EINTR) {
        close(out_fd);
        out_fd = -1;
      }
    }
  }

  int sig = ending_signal;
  if (sig || result != COMMAND_ENDED) {
    // A leader that was reaped above leaves its group to the survivors.
    if (!ended)
      end_group(pid, sig ? sig : SIGTERM);
    else
      kill(-pid, SIGKILL);
  }
  running_group = 0;
  if (out_fd >= 0)
    close(out_fd);
  restore_handlers(&saved);
  if (sig) {
    raise(sig);
    // Still here (the signal is blocked): the tree is gone all the same.
    return COMMAND_TIMED_OUT;
  }
  if (result == COMMAND_ENDED && status)
    *status = exit_status_of(wait_status);
  return result;
}

}  // namespace

int system_folder(char *buf, size_t size) {
  if (size == 0)
    return 0;
  buf[0] = '\0';
  return 1;
}

int run_command(const char *line) {
  int status = system(line);
  if (status == -1)
    return -1;
  end_with_interrupted_child(status);
  return exit_status_of(status);
}

command_end run_bounded_command(const char *line, const command_bounds *bounds, int *status) {
  return run_in_group(line, bounds, -1, -1, nullptr, 0, nullptr, status);
}

command_end read_bounded_command(const char *line, int seconds, char *buf, size_t size,
                                 size_t *length) {
  *length = 0;
  int fds[2];
  if (pipe(fds) != 0)
    return COMMAND_NOT_STARTED;
  // The read end stays with the program; the write end reaches the child as
  // its standard output only.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  command_bounds bounds = {seconds, nullptr, 0, nullptr, nullptr, 0};
  return run_in_group(line, &bounds, fds[0], fds[1], buf, size, length, nullptr);
}
