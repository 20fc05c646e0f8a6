// One copy of the program at a time in a working folder, from the version
// check to the end of the runtime-file check: two copies would write the
// same temporary files and put each other's half-written files in place.
#pragma once

extern const char LOCK_FILE[];

/// 1 when `path` is a network share's path (\\server\share\..., also in
/// the \\?\UNC\ form), which the Windows command interpreter refuses as
/// its current folder: it would run every command in the Windows folder.
int is_network_share_path(const char *path);

/// 1 when the Windows folder `path` (UTF-8) is too deep for the files the
/// program keeps in it: the longest of them ("bin\AdbWinUsbApi.dll.tmp")
/// would pass Windows' path limit of 259 characters, where the command
/// interpreter cannot start the device tool and PowerShell cannot write.
int folder_is_too_deep(const char *path);

/// Ends a run that cannot go on: the numbered `message`, the line `detail`
/// under it when not null (why, or what to do), the working folder let go
/// (another window waiting for it need not wait for this one's key), the
/// exit prompt and exit code 1.
[[noreturn]] void fail_run(const char *message, const char *detail);

/// Takes the working folder's lock and returns 1. When another copy holds
/// it, writes once that this one waits for the other window, and waits.
/// Nothing but 1 when this process holds it already. No copy writes without
/// the lock: a network share as working folder, one too deep for Windows'
/// path limit, or a folder named "vtr.lock", ends the run with its own
/// numbered message. A folder that
/// cannot be written (a standard user's copy under Program Files,
/// write-protected media) gives 0, now and at every later call: the run
/// may go on as long as it writes nothing there, since the lock guards
/// only writes (fail_unwritable_folder when it must write).
int hold_working_folder(void);

/// Ends a run that must write into a working folder that cannot be written,
/// with the folder's numbered message.
[[noreturn]] void fail_unwritable_folder(void);

/// Lets the working folder's lock go; nothing when it is not held.
void release_working_folder(void);
