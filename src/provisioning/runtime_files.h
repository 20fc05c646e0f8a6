// The tools that the rest of the run needs in the working folder.
#pragma once

/// Makes sure "bin", the device tool with its two libraries, 7-Zip and "mod"
/// are present, creating or fetching what is missing, while holding the
/// working folder's lock (taken by the self-update already, or here). Returns
/// only when all are, having let the lock go; otherwise reports which item
/// failed, lets the lock go, waits for a key and ends the process with exit
/// code 1.
void update_files(void);
