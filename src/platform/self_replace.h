// Handing the run over to a newer build of the program.
#pragma once

#include <cstddef>

/// Remembers the program's arguments for a build that is started in place.
void keep_program_arguments(char **argv);

/// The running executable's full path, in the platform's 8-bit code page,
/// also after its file was replaced while it runs. Returns 0 when the path
/// cannot be read or does not fit.
int executable_path(char *buf, size_t size);

/// Puts the build in the file `installer` where the executable at
/// `exe_path` is. A POSIX terminal program started from a detached script
/// would lose its terminal, so there the build replaces the executable now,
/// in one rename, and `script` is not used. Windows cannot replace a running
/// executable: it writes `script` to "update.bat", which makes the swap once
/// this process has ended. 1 on success; 0 when nothing was changed and the
/// run goes on.
int put_new_build_in_place(const char *exe_path, const char *installer, const char *script);

/// Starts the build put in place, with the hand-over mark in its
/// environment: POSIX exec's it with the same arguments, Windows launches
/// "update.bat" hidden. Returns 1 when the caller must end the process with
/// exit code 0, and 0 when the new build could not be started and this run
/// goes on.
int start_new_build(const char *exe_path);

/// 1 when this run was started by a hand-over. Removes the mark from the
/// environment, so that no child of this run sees it and the user's next
/// start is an ordinary one.
int take_hand_over_mark(void);
