// Replacing the program with a newer build that the server offers.
#pragma once

#include <cstddef>

#include "platform/process.h"

extern const char INSTALLER_DEVICE[];
extern const char VERSION_NOW[];
extern const char INSTALLER_FILE[];

/// The version-check address, carrying this build's identifier and version.
int format_version_check_url(char *buf, size_t size);

/// The six-line replacement script ("update.bat"), every line ending in
/// CR LF, with `exe_path` inserted byte for byte. 0 when it does not fit.
int format_update_script(char *buf, size_t size, const char *exe_path);

/// 1 when the first `n` bytes of a file start like an executable that
/// `host` can start: "MZ" on Windows; ELF, Mach-O or "#!" on POSIX.
int is_executable_image(host_kind host, const unsigned char *head, size_t n);

/// Asks the server for a newer build. Returns when none is taken; when one
/// is handed over, ends the process with exit code 0. Writes nothing.
void self_update(void);
