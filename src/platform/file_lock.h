// An exclusive lock between processes, held on a file that exists only while
// a process holds it. The system lets go of it when the process ends, however
// it ends, so a closed window or a crash never leaves it held.
#pragma once

enum lock_result { LOCK_TAKEN, LOCK_BUSY, LOCK_UNAVAILABLE };

/// Takes the lock on the file `path` (created when missing) without
/// waiting. LOCK_TAKEN also when this process holds it already; LOCK_BUSY
/// when another process holds it; LOCK_UNAVAILABLE when the file cannot be
/// made or locked at all (a folder of its name, a folder that cannot be
/// written).
lock_result try_lock_file(const char *path);

/// Waits for as long as another process holds the lock, then takes it.
/// LOCK_TAKEN or LOCK_UNAVAILABLE.
lock_result wait_lock_file(const char *path);

/// Gives the lock up and removes its file; nothing when it is not held.
/// Children started later never hold it, and a build that this process
/// becomes in place must take it afresh.
void release_lock_file(const char *path);
