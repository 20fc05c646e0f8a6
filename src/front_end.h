// What every stage shares with the console front end.
#pragma once

#include <cstddef>

#include "build_settings.h"
#include "platform/host.h"

extern const char WINDOW_TITLE[];

/// Sets the console title to WINDOW_TITLE.
void set_window_title(void);

/// Writes `text` and a line feed to standard output and flushes it, so that
/// the line is on the console before the next child process or read.
void write_line(const char *text);

/// Writes the exit prompt line, sets the window title again and waits for
/// a key: the end of every run, whole or failed.
void exit_prompt(void);
