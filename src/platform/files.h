// File-system operations on paths in the platform's own syntax.
#pragma once

/// 1 when asking for the path's status succeeds, whatever it is; else 0.
int path_exists(const char *path);

/// Creates one folder. 1 on success, else 0.
int make_folder(const char *path);

/// Moves `from` onto `to` in one step, replacing a file already there, so
/// that the earlier file survives a move that fails. On POSIX the file is
/// made executable on the way. 1 on success, else 0.
int replace_file(const char *from, const char *to);
