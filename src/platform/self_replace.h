// Handing the run over to a newer build of the program.
#pragma once

#include <cstddef>

/// Remembers the program's arguments for a build that is started in place.
void keep_program_arguments(char **argv);

/// The running executable's full path, in the platform's 8-bit code page.
/// Returns 0 when the path cannot be read or does not fit.
int executable_path(char *buf, size_t size);

/// Puts the build in the file `installer` in place of the executable at
/// `exe_path` and starts it. Windows writes `script` to "update.bat" and
/// launches it hidden; the caller then ends the process. A POSIX terminal
/// program started from a detached script would lose its terminal, so there
/// the build replaces the executable at once and is exec'd with the same
/// arguments, and `script` is not used.
/// The new build is started with the hand-over mark in its environment.
/// Returns 1 when the caller must end the process with exit code 0, and 0
/// when nothing was handed over and the run goes on.
int hand_over_to_new_build(const char *exe_path, const char *installer, const char *script);

/// 1 when this run was started by a hand-over. Removes the mark from the
/// environment, so that no child of this run sees it and the user's next
/// start is an ordinary one.
int take_hand_over_mark(void);
