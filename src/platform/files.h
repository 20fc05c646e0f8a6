// File-system operations on paths in the platform's own syntax.
#pragma once

#include <cstddef>
#include <cstdio>

/// 1 when asking for the path's status succeeds, whatever it is; else 0.
int path_exists(const char *path);

/// 1 when the path names a folder; 0 for anything else or nothing.
int is_folder(const char *path);

/// The process's current folder, in UTF-8 (Windows) or the file system's
/// bytes (POSIX). 0 when it cannot be read or does not fit.
int current_folder(char *buf, size_t size);

/// Opens a file as fopen does, `mode` one of fopen's. On Windows the path
/// goes to the system in UTF-16: the C runtime's narrow calls read it in
/// the ANSI code page, which lacks most characters. Null when it cannot.
FILE *open_file(const char *path, const char *mode);

/// Deletes a file. 1 on success, else 0.
int remove_file(const char *path);

/// Creates one folder. 1 on success, else 0.
int make_folder(const char *path);

/// The one way a file is put in place (the runtime files, the version
/// check's download, the new build): moves `from` onto `to` in its folder
/// in one step, replacing a file already there, so that the earlier file
/// survives a move that fails. On POSIX the file is made executable on the
/// way, and one on another file system is copied beside `to` first. On
/// Windows a `to` that is running (an image in use can be renamed, not
/// overwritten or deleted) is first renamed aside to "<to>.old<N>" in its
/// folder, and put back when the move then fails; a `from`, or a file at
/// `to`, that another program (a scanner) holds open is waited for, about
/// 2 s. 1 on success, else 0, with *held (when given) 1 when another
/// program still held either file.
int replace_file(const char *from, const char *to, int *held = nullptr);

/// Waits, about 2 s as replace_file does, while another program (a scanner)
/// holds the fresh file at `path` open without letting it be read. 1 when
/// it can be read now; else 0, with *held (when given) 1 when another
/// program still held it. POSIX has no such holds.
int wait_until_readable(const char *path, int *held = nullptr);

/// The space free to this user (quotas count) on the volume that holds the
/// file `path` would be, judged at the file's folder: a folder of the
/// working folder may be another volume mounted there. 1 when told, into
/// *bytes; 0 when it cannot be told.
int free_space_at(const char *path, unsigned long long *bytes);

/// Milliseconds a file that another program (a scanner) holds is waited
/// for, by every call that says "about 2 s" (VTR_HELD_FILE_WAIT_MS, which
/// the information page states; defined with the build's settings).
extern const unsigned HELD_FILE_WAIT_MS;

/// Deletes what replace_file set aside for `to` and nothing runs any more.
void remove_set_aside_files(const char *to);
