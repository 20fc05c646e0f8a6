// Replacing the program with a newer build that the server offers.
#pragma once

#include <cstddef>

/// Where the version check's answer, the offered build, is downloaded to in
/// the working folder.
extern const char OFFERED_BUILD_FILE[];

/// The version-check address, carrying this build's identifier and version.
int format_version_check_url(char *buf, size_t size);

/// 1 when a handed-over build that ended with `exit_code` after `ran_ms`
/// died at its start (an exception's NTSTATUS code within a few seconds),
/// so that the old build must take its place back.
int new_build_died_at_start(int exit_code, long long ran_ms);

/// Takes the working folder's lock and asks the server for a newer build,
/// unless this run was started by a hand-over or the folder cannot be
/// written (then it returns at once, without the lock). A copy that finds another
/// build at its name once it holds the lock (another copy handed over
/// meanwhile) hands over to that one instead. Returns when none is taken,
/// still holding the lock; when one is handed over, ends the process once
/// the new build has ended, with its exit code (Windows), or becomes the
/// new build (POSIX). A new build that cannot be started or dies at once
/// is replaced by the old one again, and the run goes on. Writes nothing
/// but the wait for another window's lock, or why the folder cannot work.
void self_update(void);
