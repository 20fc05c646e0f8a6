// Replacing the program with a newer build that the server offers.
#pragma once

#include <cstddef>

extern const char INSTALLER_DEVICE[];
extern const char VERSION_NOW[];
extern const char INSTALLER_FILE[];

/// The version-check address, carrying this build's identifier and version.
int format_version_check_url(char *buf, size_t size);

/// The six-line replacement script ("update.bat"), every line ending in
/// CR LF, with `exe_path` inserted byte for byte but for each "%", which is
/// written "%%" so that the command interpreter reads the path as it is.
/// 0 when it does not fit.
int format_update_script(char *buf, size_t size, const char *exe_path);

/// Takes the working folder's lock and asks the server for a newer build,
/// unless this run was started by a hand-over. Returns when none is taken,
/// still holding the lock; when one is handed over, ends the process with
/// exit code 0. Writes nothing but the wait for another window's lock.
void self_update(void);
