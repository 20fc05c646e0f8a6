// Fetching one URL into one file, through an outside transfer tool.
#pragma once

#include <cstddef>

#include "platform/host.h"
#include "platform/process.h"

extern const char USER_AGENT[];

/// The downloader's temporary file: `target` with ".tmp" appended.
int format_temporary_path(char *buf, size_t size, const char *target);

/// The command line that fetches `url` into `path` with the program's
/// User-Agent and discards the tool's output: on Windows, PowerShell named
/// by its path in `system_folder`; on POSIX, curl. 0 when it does not fit or
/// when a text holds a quote that would end its quoting early (or, on
/// Windows, a percent sign). curl gives up by itself on a transfer that
/// brought nothing for `stall_seconds`, the window the program judges the
/// transfer over; PowerShell has no such bound.
int format_download_command(char *buf, size_t size, host_kind host, const char *system_folder,
                            const char *url, const char *path, int stall_seconds);

/// A check of a fetched body, given the temporary file's path and the
/// caller's `context`: 1 takes the body.
typedef int (*body_check)(const char *path, const void *context);

/// Why a download failed, as far as the program can tell.
enum download_failure {
  /// The transfer failed: no answer, an error status, a refused connection.
  DOWNLOAD_NO_ANSWER,
  /// The transfer grew past its size cap and was ended.
  DOWNLOAD_PAST_BOUND,
  /// The body came, and the caller's check refused it.
  DOWNLOAD_REFUSED,
  /// The temporary file or the target cannot be written.
  DOWNLOAD_NOT_WRITABLE,
  /// The server stopped sending, or sent too slowly, and the transfer was
  /// ended.
  DOWNLOAD_TOO_SLOW,
  /// The body came, and another program (security software) held it open
  /// for longer than the program waits, so it could not be put in place.
  DOWNLOAD_HELD,
  /// The transfer tool could not be started: missing, or the interpreter
  /// found no such program.
  DOWNLOAD_NO_TOOL,
  /// The transfer failed after part of the body had come: the connection
  /// was reset, or the body ended short of its length.
  DOWNLOAD_CUT_SHORT,
  /// The volume that holds the target's folder is full, or filled up
  /// during the transfer.
  DOWNLOAD_DISK_FULL,
};

/// Why a transfer that did not bring a whole body failed, as far as the
/// program can tell: how the command ended and its exit status, the most
/// bytes its file was seen to hold, and whether its volume filled up
/// (transfer_filled_disk; then nothing else counts once the watch has not
/// ended it).
download_failure failed_transfer_cause(host_kind host, command_end end, int status, unsigned long long bytes,
                                       int disk_full);

/// Whether a transfer that failed failed for want of space on its file's
/// volume: less than a MiB is free there now (a tool that keeps its partial
/// file), or the file grew, by the most it was seen to hold (`most`) and
/// what it may have grown unseen after that (`unseen`), to what was free
/// when the transfer began (`free_at_start`): PowerShell deletes its file
/// when the transfer fails, so the disk has room again afterwards. A space
/// not told is UNKNOWN_SPACE.
const unsigned long long UNKNOWN_SPACE = ~0ULL;
int transfer_filled_disk(unsigned long long free_at_start, unsigned long long most, unsigned long long unseen,
                         unsigned long long free_now);

/// What a file seen at these sizes may have grown past the most it was seen
/// to hold before it was gone: twice the most it grew between two looks,
/// or, when it was seen gone (`gone_ms` not negative), its fastest rate
/// (`step` bytes over `step_ms`) for the time from the look that saw the
/// most (`most_ms`) to the look that found it gone, if that is more.
unsigned long long unseen_growth(unsigned long long largest_step, unsigned long long step,
                                 long long step_ms, long long most_ms, long long gone_ms);

/// Fetches `url` into `target` through a temporary file beside it, which is
/// moved into place only after a successful transfer and, when `check` is
/// given, only when check(temporary path, context) takes it; a body it
/// refuses is removed and never appears at `target`. The transfer goes on
/// for as long as it brings at least DOWNLOAD_MIN_RATE bytes a second over
/// the last `window_seconds`, up to the size cap. 1 when `target` now
/// holds the downloaded content, else 0, an earlier file at `target` being
/// left as it was. Makes no folders. Writes nothing, but with a
/// `shown_name`, on a console, a status line of how far the download has
/// got, erased when it ends. On failure, `*why` (when given) says why.
int download_file(const char *url, const char *target, int window_seconds, body_check check = nullptr,
                  const void *context = nullptr, const char *shown_name = nullptr,
                  download_failure *why = nullptr);

/// How fast a transfer goes, from the sizes its file is seen at: a few
/// sizes, at least a sixteenth of the window apart, are kept.
enum { RATE_SAMPLES = 18 };
struct rate_judge {
  long long window_ms;
  unsigned long long min_rate;
  long long at[RATE_SAMPLES];
  unsigned long long bytes[RATE_SAMPLES];
  int count;
  int newest;
};

/// A judge of a transfer that starts now (at 0 ms, with nothing), ended
/// when it brings less than `min_rate` bytes a second over `window_seconds`.
void start_rate_judge(rate_judge *judge, int window_seconds, int min_rate);

/// Tells the judge that the transfer holds `bytes` `now_ms` after its
/// start, in order: 1 when it brought less than the minimum rate over the
/// last window (never before a whole window has passed), else 0.
int transfer_too_slow(rate_judge *judge, unsigned long long bytes, long long now_ms);

/// The status line of a download of `name` that holds `bytes` so far and
/// grows by `rate` bytes a second, or waits for the server when `rate` is
/// negative. 0 when it does not fit.
int format_download_status(char *buf, size_t size, const char *name, unsigned long long bytes,
                           long long rate);

/// "https://" and the distribution server's host followed by `path`.
int format_server_url(char *buf, size_t size, const char *path);
