/*
 * Does nothing on POSIX, whose loader skips the program's and working folders.
 */
#include "platform/library_search.h"

void restrict_library_search(void) {}
