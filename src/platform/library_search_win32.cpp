#include "platform/library_search.h"

#include <windows.h>

void restrict_library_search(void) {
  // The DLLs the program imports are all of those that Windows loads from
  // system32 alone; this covers what is loaded by name later.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}
