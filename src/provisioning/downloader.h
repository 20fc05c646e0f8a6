// Fetching one URL into one file, through an outside transfer tool.
#pragma once

#include <cstddef>

#include "platform/process.h"

extern const char USER_AGENT[];

/// The downloader's temporary file: `target` with ".tmp" appended.
int format_temporary_path(char *buf, size_t size, const char *target);

/// The command line that fetches `url` into `path` with the program's
/// User-Agent and discards the tool's output: on Windows, PowerShell named
/// by its path in `system_folder`; on POSIX, curl. 0 when it does not fit or
/// when a text holds a quote that would end its quoting early (or, on
/// Windows, a percent sign).
int format_download_command(char *buf, size_t size, host_kind host, const char *system_folder,
                            const char *url, const char *path);

/// A check of a fetched body, given the temporary file's path and the
/// caller's `context`: 1 takes the body.
typedef int (*body_check)(const char *path, const void *context);

/// Why a download failed, as far as the program can tell.
enum download_failure {
  /// The transfer failed: no answer, an error status, a refused connection.
  DOWNLOAD_NO_ANSWER,
  /// The transfer passed its time or size bound and was ended.
  DOWNLOAD_PAST_BOUND,
  /// The body came, and the caller's check refused it.
  DOWNLOAD_REFUSED,
  /// The temporary file or the target cannot be written.
  DOWNLOAD_NOT_WRITABLE,
};

/// Fetches `url` into `target` through a temporary file beside it, which is
/// moved into place only after a successful transfer and, when `check` is
/// given, only when check(temporary path, context) takes it; a body it
/// refuses is removed and never appears at `target`. 1 when `target` now
/// holds the downloaded content, else 0, an earlier file at `target` being
/// left as it was. Makes no folders. Writes nothing, but with a
/// `shown_name`, on a console, a status line of how far the download has
/// got, erased when it ends. On failure, `*why` (when given) says why.
int download_file(const char *url, const char *target, body_check check = nullptr,
                  const void *context = nullptr, const char *shown_name = nullptr,
                  download_failure *why = nullptr);

/// The status line of a download of `name` that holds `bytes` so far and
/// grows by `rate` bytes a second, or waits for the server when `rate` is
/// negative. 0 when it does not fit.
int format_download_status(char *buf, size_t size, const char *name, unsigned long long bytes,
                           long long rate);

/// "https://" and the distribution server's host followed by `path`.
int format_server_url(char *buf, size_t size, const char *path);
