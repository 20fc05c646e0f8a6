// Console window operations. The Windows build drives the real console
// through the command interpreter and the console API; the POSIX build
// speaks to a terminal with escape sequences, and only when standard output
// is one, so that redirected output holds nothing but the program's lines.
#pragma once

#include <cstdio>

/// Code page 65001, a 68x30 window, green text on black. Results are not
/// looked at: the run goes on whatever the console makes of them.
void console_prepare(void);

/// Gives the terminal back what console_prepare changed (the colours and the
/// user's own title), as the end of the process does. For a process that is
/// about to become a build that prepares the console afresh; nothing on
/// Windows, where the new build runs as a child in the same console.
void console_release(void);

/// Sets the window title to `title` (UTF-8).
void console_set_title(const char *title);

/// Writes the UTF-8 `text` to `out`, with a line feed after it when `line`
/// is 1, and flushes it, so that it is on the console before the next child
/// process starts or the next read waits. On a Windows console the text goes
/// in as UTF-16, the whole of it in one write; anywhere else `out` gets the
/// bytes as they are.
void console_write(FILE *out, const char *text, int line);

/// On a console only: shows the UTF-8 `text` as a status line under the
/// last line written, in place of the one shown before; an empty `text`
/// erases it, leaving the cursor where the next line starts. The text must
/// fit in one line of the window. Elsewhere (a pipe, a file) nothing is
/// written.
void console_status(const char *text);

/// Waits for one key press and prints nothing ("pause >nul"). Without a
/// console it takes one byte of standard input. Returns 1 after a key, 0 at
/// once when standard input has ended (or cannot be read any more).
int console_wait_key(void);
