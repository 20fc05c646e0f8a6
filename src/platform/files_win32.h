// Putting a freshly written file in place on Windows, where resident
// security software opens each new program file for a moment without
// letting it be renamed or deleted, and a running image can be renamed but
// not replaced. The runtime files, the version check's download and the
// hand-over's build all come to put_in_place. For the platform layer's Win32
// files.
#pragma once

/// Takes the DOS read-only bit off the file at `path`, when it has it. A
/// rename keeps the bit and DeleteFileW refuses such a file: a program
/// copied from a disc or a share, or unpacked by an archiver that keeps the
/// bit, would leave a set-aside file that nothing removes or renames over.
void clear_read_only(const wchar_t *path);

/// DeleteFileW, read-only or not. 1 on success.
int delete_file(const wchar_t *path);

/// One step of every wait for a file that another program (a scanner)
/// holds: 0 once `*waited` has reached HELD_FILE_WAIT_MS; else sleeps one
/// step, adds it to `*waited` and returns 1. Start `*waited` at 0.
int wait_held_step(DWORD *waited);

/// MoveFileExW(from, to, flags), tried again for about 2 s while it fails
/// with a sharing violation or access denied. 1 on success; else 0, with
/// *held (when given) 1 when it still failed so.
int move_retrying(const wchar_t *from, const wchar_t *to, unsigned long flags, int *held);

/// The one way a file is put in place: renames `from` onto `to` on the same
/// volume, replacing the file there, so that `to` only ever holds the old
/// file or the whole new one. A `from` that another program (a scanner)
/// holds is waited for, about 2 s, and then held so that none can hold up
/// the rename. A `to` that runs is renamed aside and put back when the
/// rename then fails: to `aside`, first thing, when it is given (the
/// program's own image, known to run), else to the first free "<to>.old<N>"
/// once the rename is refused. 1 on success; else 0, with *held (when
/// given) 1 when another program still held `from`.
int put_in_place(const wchar_t *from, const wchar_t *to, const wchar_t *aside, int *held);

/// Opens the file `path` for reading, sharing it for reading and writing,
/// as the C runtime's "rb" does; a sharing violation (a scanner that opened
/// the fresh file with no sharing) is waited out for about 2 s. The handle,
/// or null; *held (when given) is 1 when another program still held it.
HANDLE open_for_reading(const wchar_t *path, int *held);
