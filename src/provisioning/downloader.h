// Fetching one URL into one file, through an outside transfer tool.
#pragma once

#include <cstddef>

#include "platform/process.h"

extern const char USER_AGENT[];

/// The downloader's temporary file: `target` with ".tmp" appended.
int format_temporary_path(char *buf, size_t size, const char *target);

/// The command line that fetches `url` into `path` with the program's
/// User-Agent and discards the tool's output. 0 when it does not fit or when
/// a text holds a quote that would end its quoting early.
int format_download_command(char *buf, size_t size, host_kind host, const char *url, const char *path);

/// Fetches `url` into `target` through a temporary file beside it, which is
/// moved into place only after a successful transfer. 1 when `target` now
/// holds the downloaded content, else 0. Makes no folders. Writes nothing,
/// but with a `shown_name`, on a console, a status line of how far the
/// download has got, erased when it ends.
int download_file(const char *url, const char *target, const char *shown_name = nullptr);

/// The status line of a download of `name` that holds `bytes` so far and
/// grows by `rate` bytes a second, or waits for the server when `rate` is
/// negative. 0 when it does not fit.
int format_download_status(char *buf, size_t size, const char *name, unsigned long long bytes,
                           long long rate);

/// "https://" and the distribution server's host followed by `path`.
int format_server_url(char *buf, size_t size, const char *path);
