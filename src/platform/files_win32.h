// Renaming a freshly written file on Windows, where resident security
// software opens each new program file for a moment without letting it be
// renamed or deleted. The runtime files, the version check's download and
// the hand-over's build all come here. For the platform layer's Win32
// files; the handles are Win32 HANDLEs.
#pragma once

/// MoveFileExW(from, to, flags), tried again for about 2 s while it fails
/// with a sharing violation or access denied. 1 on success; else 0, with
/// *held (when given) 1 when it still failed so.
int move_retrying(const wchar_t *from, const wchar_t *to, unsigned long flags, int *held);

/// Opens the file `path` with delete access, sharing it for reading alone:
/// from then on no other program can open it without letting it be renamed,
/// so a scanner cannot hold up its rename. Waits for about 2 s while
/// another program holds it. The handle, or null; *held (when given) is 1
/// when another program still held it.
void *open_for_rename(const wchar_t *path, int *held);

/// Renames the file open as `file` (open_for_rename) to the path `to` on
/// the same volume, replacing a file there. 1 on success, else 0
/// (GetLastError tells why); the handle stays open either way.
int rename_open_file(void *file, const wchar_t *to);
