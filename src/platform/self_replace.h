// Handing the run over to a newer build of the program.
#pragma once

#include <cstddef>

/// Remembers the program's arguments for a build that is started in place.
void keep_program_arguments(char **argv);

/// The running executable's full path, also after its file was replaced
/// while it runs: in UTF-8 on Windows (read in UTF-16, never through the
/// ANSI code page), the file system's bytes on POSIX. Returns 0 when the
/// path cannot be read, cannot be told in UTF-8 or does not fit.
int executable_path(char *buf, size_t size);

/// Puts the build in the file `installer` where the executable at
/// `exe_path` is, so that the next start of that path is the new build.
/// POSIX renames it over the executable in one step. Windows cannot
/// replace a running image, but it can rename one: the executable is
/// renamed aside ("vtr_replaced.old" beside it), the build renamed into
/// its place, and a failure of either step puts the old name back. 1 on
/// success; 0 when the program's file is as it was and the run goes on.
int put_new_build_in_place(const char *exe_path, const char *installer);

/// Starts the build put in place at `exe_path`, with the hand-over mark in
/// its environment, the same arguments, working folder and console. POSIX
/// exec's it and returns only when that fails. Windows starts it as a
/// child, waits for it while ignoring Ctrl+C (the child gets it as any run
/// does), and sets `*exit_code` to its exit code. Returns 1 when the caller
/// must end the process with `*exit_code`, and 0 when the new build could
/// not be started and this run goes on.
int start_new_build(const char *exe_path, int *exit_code);

/// 1 when this run was started by a hand-over. Removes the mark from the
/// environment, so that no child of this run sees it and the user's next
/// start is an ordinary one.
int take_hand_over_mark(void);

/// Removes the old image that a Windows hand-over left beside the
/// executable ("vtr_replaced.old"), once nothing runs from it any more;
/// while it runs the removal fails and is tried again at a later start.
/// Nothing on POSIX, where the new build takes the old one's place in one
/// rename.
void remove_replaced_build(void);
