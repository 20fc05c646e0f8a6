// A scanner's hold on a file, let go of later: the handle `file` is closed
// `ms` after the call, on a thread of its own. For the scanner stand-in
// (fake_tool.cpp) and the unit tests of putting a file in place.
#pragma once

#include <windows.h>

namespace let_go {

struct hold {
  HANDLE file;
  DWORD ms;
};

inline DWORD WINAPI close_after(void *context) {
  hold *held = static_cast<hold *>(context);
  Sleep(held->ms);
  CloseHandle(held->file);
  delete held;
  return 0;
}

}  // namespace let_go

/// The thread that closes `file` after `ms`, for the caller to wait for or
/// close; null when it could not start (the file is closed at once then).
inline HANDLE let_go_later(HANDLE file, DWORD ms) {
  let_go::hold *held = new let_go::hold{file, ms};
  HANDLE thread = CreateThread(nullptr, 0, let_go::close_after, held, 0, nullptr);
  if (!thread) {
    CloseHandle(file);
    delete held;
  }
  return thread;
}
