// One copy of the program at a time in a working folder, from the version
// check to the end of the runtime-file check: two copies would write the
// same temporary files and put each other's half-written files in place.
#pragma once

extern const char LOCK_FILE[];

/// Takes the working folder's lock. When another copy holds it, writes
/// once that this one waits for the other window, and waits. Nothing when this
/// process holds it already. A folder that cannot be locked (one that
/// cannot be written) is used without the lock.
void hold_working_folder(void);

/// Lets the working folder's lock go; nothing when it is not held.
void release_working_folder(void);
