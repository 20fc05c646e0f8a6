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

/// Notes which file the program was started from, so that a later
/// own_image_was_replaced can tell whether another copy has put a newer
/// build at its name meanwhile. Called first thing in main.
void remember_own_image(void);

/// 1 when the file now at `exe_path` is not the image this process was
/// started from (another file: volume serial and file index on Windows,
/// device and inode on POSIX); 0 when it is, or when either cannot be told.
int own_image_was_replaced(const char *exe_path);

/// 1 when a new build can be put in the place of the executable at
/// `exe_path`: its folder takes a new file, and the executable's own file
/// can be moved (on Windows it can be opened for delete access; on Linux
/// the sticky bit and the immutable and append-only flags allow it). 0 for
/// a program in a folder that cannot be written (while the working folder
/// can), or one whose file cannot be moved (an administrator's copy in a
/// folder where users may add files), where an offered build would be
/// fetched and dropped at every start.
int can_put_build_beside(const char *exe_path);

/// Puts the build in the file `installer` where the executable at
/// `exe_path` is, so that the next start of that path is the new build,
/// and the name only ever holds a whole program. The build is first moved
/// (or, from another volume, copied) to a temporary name beside the
/// executable, then renamed into place on that volume. POSIX renames it
/// over the executable and keeps a second name for the old file
/// ("vtr_replaced.old" beside it) while the new build starts. Windows cannot
/// replace a running image, but it can rename one: the executable is
/// renamed aside ("vtr_replaced.old"), the build renamed into its place,
/// and a failure of either step puts the old name back. A build that a
/// scanner holds is waited for (about 2 s) before the executable is set
/// aside, and opened so that no scanner can hold it up after that: the
/// name is without a program only between two renames.
/// 1 on success; 0 when the program's file is as it was, `installer` is
/// gone and the run goes on.
int put_new_build_in_place(const char *exe_path, const char *installer);

/// Puts the old image that put_new_build_in_place set aside back at
/// `exe_path`, over a new build that did not start or died at once. 1 on
/// success; 0 when there is none (another copy put it back already, or it
/// was never kept), the file at `exe_path` staying as it is.
int put_old_build_back(const char *exe_path);

/// Starts the build at `exe_path`, with the hand-over mark in its
/// environment, the same arguments, working folder and console. POSIX
/// exec's it and returns only when that fails. Windows starts it as a
/// child, waits for it while ignoring Ctrl+C (the child gets it as any run
/// does), and sets `*exit_code` to its exit code and `*ran_ms` to how long
/// it ran; afterwards this process is as before the call (no mark, Ctrl+C
/// acted on). Returns 1 when the build ran, 0 when it could not be started.
int start_new_build(const char *exe_path, int *exit_code, long long *ran_ms);

/// 1 when this run was started by a hand-over. Removes the mark from the
/// environment, so that no child of this run sees it and the user's next
/// start is an ordinary one.
int take_hand_over_mark(void);

/// Removes the old image that a hand-over left beside the executable
/// ("vtr_replaced.old"), once nothing runs from it any more (on Windows the
/// removal fails while it runs and is tried again at a later start), and a
/// temporary copy of a build that a hand-over cut short left there. On
/// Windows, when the executable's name holds no file and the old image is
/// beside it (a hand-over killed between its two renames), the staged
/// build is first renamed into the name, else the old image.
void remove_replaced_build(void);
