// Replacing the program with a newer build that the server offers.
#pragma once

#include <cstddef>

extern const char INSTALLER_DEVICE[];
extern const char VERSION_NOW[];
extern const char INSTALLER_FILE[];

/// The version-check address, carrying this build's identifier and version.
int format_version_check_url(char *buf, size_t size);

/// Takes the working folder's lock and asks the server for a newer build,
/// unless this run was started by a hand-over. Returns when none is taken,
/// still holding the lock; when one is handed over, ends the process once
/// the new build has ended, with its exit code (Windows), or becomes the
/// new build (POSIX). Writes nothing but the wait for another window's lock.
void self_update(void);
