// Where the process may load libraries from.
#pragma once

/// Called first thing in main. On Windows every later load of a library
/// by name, the system's own loads on the program's behalf included, looks
/// in system32 only, never in the program's folder or the working folder,
/// where anyone could have dropped a file of that name. Nothing on POSIX,
/// whose loader does not look in those folders.
void restrict_library_search(void);
