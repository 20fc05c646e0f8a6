#include "platform/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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
// How long a group sent SIGKILL may take to be gone: only a process stuck in
// the kernel (a hung file system) can take longer, and the call does not
// wait for it for ever.
const int GONE_MS = 5000;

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

// Whether a process of group `pgid` still runs. A process that SIGKILL has
// reached but whose parent has not reaped it yet is a zombie: it runs no
// more and holds nothing, but kill() still finds it, so /proc tells.
int group_runs(pid_t pgid) {
  if (kill(-pgid, 0) != 0 && errno == ESRCH)
    return 0;
  DIR *proc = opendir("/proc");
  if (!proc)
    return 1;
  int runs = 0;
  char path[64];
  char stat[512];
  while (struct dirent *entry = readdir(proc)) {
    char *end = nullptr;
    long id = strtol(entry->d_name, &end, 10);
    if (id <= 0 || *end != '\0')
      continue;
    snprintf(path, sizeof path, "/proc/%ld/stat", id);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0)
      continue;
    stat[got] = '\0';
    // "pid (name) state ppid pgrp ...": the name may hold anything, so the
    // fields are read after its last parenthesis.
    const char *after = strrchr(stat, ')');
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (after && sscanf(after + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
        pgrp == static_cast<long>(pgid) && state != 'Z' && state != 'X') {
      runs = 1;
      break;
    }
  }
  closedir(proc);
  return runs;
}

// SIGKILL for what is left of the group, then the wait until none of it
// runs, within GONE_MS.
void kill_group_until_gone(pid_t pgid) {
  kill(-pgid, SIGKILL);
  long long until = now_ms() + GONE_MS;
  while (group_runs(pgid) && now_ms() < until) {
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Ends the whole group with `sig` and, after a short grace, SIGKILL, then
// reaps the leader and waits until nothing of the group runs.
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
  // The leader's id stays the group's while any member is left, so the
  // group is still the one this call started.
  kill_group_until_gone(pid);
}

// What a call bounds its command by: `seconds` whole (none when 0), and the
// file of a download, when there is one.
struct bounds {
  int seconds;
  const download_bounds *download;
};

// The command's output pipe and where what it writes goes; fd -1 for none.
struct output {
  int fd;
  char *buf;
  size_t size;
  size_t length;
};

// Looks at a download's file, if any: COMMAND_TOO_LARGE when it has grown
// past its cap, COMMAND_TOO_SLOW when its judge says so, else COMMAND_ENDED.
command_end look_at_download(const bounds *b, long long elapsed_ms) {
  if (!b->download)
    return COMMAND_ENDED;
  struct stat st;
  unsigned long long size = stat(b->download->path, &st) == 0
                                ? static_cast<unsigned long long>(st.st_size) : 0;
  if (size > b->download->max_bytes)
    return COMMAND_TOO_LARGE;
  if (b->download->judge && b->download->judge(size, elapsed_ms, b->download->context))
    return COMMAND_TOO_SLOW;
  return COMMAND_ENDED;
}

// Reads what is there of the command's output; closes the pipe at its end.
void read_output(output *out) {
  char piece[4096];
  ssize_t got = read(out->fd, piece, sizeof piece);
  if (got > 0) {
    for (ssize_t i = 0; i < got && out->length < out->size; ++i)
      out->buf[out->length++] = piece[i];
  } else if (got == 0 || errno != EINTR) {
    close(out->fd);
    out->fd = -1;
  }
}

// The wait: until the group's leader has ended and its output (when read)
// is at its end, the bound passes, the download's watch ends it, or an
// ending signal comes. *ended is 1 once the leader has been reaped, its
// status in *wait_status. COMMAND_ENDED, or why the group must be ended.
command_end wait_for_group(pid_t pid, const bounds *b, output *out, int *ended, int *wait_status) {
  long long started = now_ms();
  // Without a bound of its own a command is bounded by its watch alone.
  long long deadline = b->seconds > 0 ? started + static_cast<long long>(b->seconds) * 1000
                                      : LLONG_MAX;
  for (;;) {
    if (ending_signal)
      return COMMAND_INTERRUPTED;
    if (!*ended && waitpid(pid, wait_status, WNOHANG) == pid)
      *ended = 1;
    command_end result = look_at_download(b, now_ms() - started);
    // A transfer that has ended whole is not too slow any more.
    if (result == COMMAND_TOO_SLOW && *ended)
      result = COMMAND_ENDED;
    if (result != COMMAND_ENDED || (*ended && out->fd < 0))
      return result;
    long long left = deadline - now_ms();
    if (left <= 0)
      return COMMAND_TIMED_OUT;
    struct pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {out->fd, POLLIN, 0}};
    int wait_ms = static_cast<int>(left < 3600000 ? left : 3600000);
    if (b->download && wait_ms > WATCH_MS)
      wait_ms = WATCH_MS;
    poll(fds, out->fd >= 0 ? 2 : 1, wait_ms);
    drain_wake_pipe();
    if (out->fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      read_output(out);
  }
}

// Starts the tree, waits for it within the bounds (reading its output when
// `out` has a pipe, whose write end `write_fd` the child gets), ends it
// whole when it passes them, and reaps it.
command_end run_in_group(const char *line, const bounds *b, output *out, int write_fd, int *status) {
  if (!open_wake_pipe()) {
    if (write_fd >= 0)
      close(write_fd);
    if (out->fd >= 0)
      close(out->fd);
    return COMMAND_NOT_STARTED;
  }
  fflush(stdout);
  handlers saved;
  install_handlers(&saved);
  pid_t pid = start_in_group(line, write_fd);
  if (write_fd >= 0)
    close(write_fd);
  if (pid < 0) {
    if (out->fd >= 0)
      close(out->fd);
    restore_handlers(&saved);
    return COMMAND_NOT_STARTED;
  }
  running_group = pid;
  // A signal that came before the group was known has not reached it yet.
  if (ending_signal)
    kill(-pid, ending_signal);

  int ended = 0;
  int wait_status = 0;
  command_end result = wait_for_group(pid, b, out, &ended, &wait_status);
  int sig = ending_signal;
  if (sig || result != COMMAND_ENDED) {
    // A leader that was reaped above leaves its group to the survivors.
    if (!ended)
      end_group(pid, sig ? sig : SIGTERM);
    else
      kill_group_until_gone(pid);
  }
  running_group = 0;
  if (out->fd >= 0)
    close(out->fd);
  restore_handlers(&saved);
  if (sig) {
    raise(sig);
    // Still here (the signal is blocked or handled): the tree is gone all
    // the same.
    return COMMAND_INTERRUPTED;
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

command_end run_bounded_command(const char *line, int seconds, int *status) {
  bounds b = {seconds, nullptr};
  output none = {-1, nullptr, 0, 0};
  return run_in_group(line, &b, &none, -1, status);
}

command_end run_lasting_command(const char *line, int seconds, int *status) {
  // A group that ends in time is left alone here, whatever it started.
  return run_bounded_command(line, seconds, status);
}

command_end run_download_command(const char *line, const download_bounds *download, int *status) {
  bounds b = {0, download};
  output none = {-1, nullptr, 0, 0};
  return run_in_group(line, &b, &none, -1, status);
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
  bounds b = {seconds, nullptr};
  output out = {fds[0], buf, size, 0};
  command_end result = run_in_group(line, &b, &out, fds[1], nullptr);
  *length = out.length;
  return result;
}
