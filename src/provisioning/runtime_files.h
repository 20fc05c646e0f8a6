// The tools that the rest of the run needs in the working folder.
#pragma once

#include "build_settings.h"

/// Makes sure "bin", the device tool with its two libraries, 7-Zip and "mod"
/// are present, creating or fetching what is missing, while holding the
/// working folder's lock (taken by the self-update already, or here). With
/// pins, a file whose SHA-256 differs from its pin counts as missing, and a
/// fetched one that differs is never put in place; without, the same holds
/// for a file the platform runs or loads that is not a complete image.
/// In a working folder that cannot be written (no lock), a check that finds
/// everything in place succeeds, and one that must write ends the run with
/// the folder's message.
/// Returns only when all are, having let the lock go; otherwise reports
/// which item failed, lets the lock go, waits for a key and ends the process
/// with exit code 1.
void update_files(void);
