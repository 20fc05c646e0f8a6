#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <termios.h>
#include <unistd.h>

namespace {

// xterm's title stack keeps the user's own title while the program sets its
// own; the matching pop gives it back, with the colours, at the end.
const char SAVE_TITLE[] = "\033[22;0t";
const char RESTORE_SCREEN[] = "\033[0m\033[23;0t";

// Set while a key wait has the terminal in single-key mode, so that a signal
// can put the user's terminal back before the program dies.
volatile sig_atomic_t terminal_changed = 0;
struct termios saved_terminal;
volatile sig_atomic_t screen_changed = 0;

void restore_terminal(void) {
  if (terminal_changed) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    terminal_changed = 0;
  }
}

void restore_screen(void) {
  if (screen_changed) {
    fputs(RESTORE_SCREEN, stdout);
    fflush(stdout);
  }
}

void on_fatal_signal(int sig) {
  restore_terminal();
  if (screen_changed) {
    ssize_t ignored = write(STDOUT_FILENO, RESTORE_SCREEN, sizeof RESTORE_SCREEN - 1);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_restorers(void) {
  static int installed = 0;
  if (installed)
    return;
  installed = 1;
  static const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int sig : SIGNALS)
    signal(sig, on_fatal_signal);
}

}  // namespace

void console_prepare(void) {
  // There is no code page to set: the terminal is taken to speak UTF-8.
  if (!isatty(STDOUT_FILENO))
    return;
  // The user's title onto the stack, xterm's window-size request (30 lines,
  // 68 columns), then green on black.
  fputs(SAVE_TITLE, stdout);
  fputs("\033[8;30;68t\033[32;40m", stdout);
  fflush(stdout);
  screen_changed = 1;
  install_restorers();
  static int restored_at_exit = 0;
  if (!restored_at_exit)
    atexit(restore_screen);
  restored_at_exit = 1;
}

void console_release(void) {
  // The build exec'd in place pushes the user's title again; without the
  // pop here every hand-over would leave one entry on the title stack.
  restore_screen();
  screen_changed = 0;
}

void console_set_title(const char *title) {
  if (!isatty(STDOUT_FILENO))
    return;
  printf("\033]0;%s\007", title);
  fflush(stdout);
}

void console_write(FILE *out, const char *text, int line) {
  fputs(text, out);
  if (line)
    fputc('\n', out);
  fflush(out);
}

void console_status(const char *text) {
  if (!isatty(STDOUT_FILENO))
    return;
  // Back to the line's start, the text, and the rest of the line erased.
  printf("\r%s\033[K", text);
  fflush(stdout);
}

int console_wait_key(void) {
  if (!isatty(STDIN_FILENO)) {
    // Through the same stream as the menu, so no typed-ahead byte is lost.
    return getchar() != EOF;
  }
  // A console key wait never sees what the menu's line read left behind, so
  // the terminal is read directly rather than through stdin's buffer.
  struct termios raw;
  if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
    return getchar() != EOF;
  install_restorers();
  raw = saved_terminal;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  terminal_changed = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  char key;
  ssize_t got;
  do
    got = read(STDIN_FILENO, &key, 1);
  while (got < 0 && errno == EINTR);
  restore_terminal();
  // A terminal that has hung up reads as ended input.
  return got == 1;
}
