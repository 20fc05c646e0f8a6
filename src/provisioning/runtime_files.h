// The tools that the rest of the run needs in the working folder.
#pragma once

#include "platform/file_hash.h"

/// The four runtime files that the server serves, by the names that the
/// pin list (VTR_RUNTIME_FILES) gives them, in the order they are handled.
enum { RUNTIME_FILE_COUNT = 4 };
extern const char *const RUNTIME_FILE_NAMES[RUNTIME_FILE_COUNT];

/// Reads a pin list in the form that sha256sum writes ("<64 hex digits>
/// <name>" with two blanks, or a blank and "*", one a line, the last line
/// ending in a line feed or not) into `pins`, pins[i] for
/// RUNTIME_FILE_NAMES[i]. The empty text is a valid list that pins nothing
/// (`pinned` 0); otherwise it must name each of the four files exactly once
/// (`pinned` 1). 0 for anything else.
int parse_runtime_pins(const char *text, unsigned char pins[RUNTIME_FILE_COUNT][SHA256_SIZE],
                       int *pinned);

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
