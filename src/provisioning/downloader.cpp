#include "provisioning/downloader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_settings.h"
#include "front_end.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/files.h"
#include "platform/system_tools.h"

const char USER_AGENT[] = "VTR/1.0";

namespace {

// Where Windows keeps it, below the system folder.
const char POWERSHELL_PROGRAM[] = "WindowsPowerShell\\v1.0\\powershell.exe";
const char TLS_CLAUSE[] =
  "$p=[int][Net.ServicePointManager]::SecurityProtocol;"
  "if($p -ne 0){[Net.ServicePointManager]::SecurityProtocol=$p -bor 3072}";


// The status line of a download shown on a console: first after a quarter
// second (a quick download shows nothing), then at most four times a second,
// with the rate over the last three seconds.
const long long STATUS_EVERY_MS = 250;
const int SHOWN_RATE_SAMPLES = 12;

struct download_status {
  const char *name;
  long long shown_at;  // -1 while nothing is shown
  unsigned long long bytes;
  long long changed_at;
  // The sizes at the last showings, oldest first from `next`.
  long long sample_ms[SHOWN_RATE_SAMPLES];
  unsigned long long sample_bytes[SHOWN_RATE_SAMPLES];
  int next;
};

// What the transfer's watch keeps: how fast it goes, what is shown, and
// the most its file was seen to hold. Its speed is judged from the moment
// the transfer can first write, which is when its file appears (PowerShell
// makes it before it connects, so its own start-up, seconds on a cold PC,
// does not count against the window), or one window after the command
// began for a tool that makes it only with the first byte (curl).
struct download_watch {
  rate_judge judge;
  download_status *shown;  // nullptr when nothing is shown
  unsigned long long most;
  long long most_at;                // when the most was seen
  unsigned long long last;          // the size at the last look
  long long last_at;                // and when
  unsigned long long largest_step;  // the most it grew between two looks
  unsigned long long fast_step;     // its fastest growth: this many bytes
  long long fast_ms;                // in this many milliseconds
  long long gone_at;                // when it was first seen gone, or -1
  const char *path;
  long long judged_from;  // -1 until then
};

// The size of the file at `path`; 0 when it cannot be told.
unsigned long long size_of(const char *path) {
  FILE *f = open_file(path, "rb");
  if (!f)
    return 0;
  long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  fclose(f);
  return size > 0 ? static_cast<unsigned long long>(size) : 0;
}

void show_download_status(unsigned long long bytes, long long now, download_status *status) {
  if (bytes != status->bytes) {
    status->bytes = bytes;
    status->changed_at = now;
  }
  long long last = status->shown_at >= 0 ? status->shown_at : 0;
  if (now - last < STATUS_EVERY_MS)
    return;
  long long rate = -1;
  if (now - status->changed_at < STALL_NOTICE_MS) {
    long long since = status->sample_ms[status->next];
    unsigned long long from = status->sample_bytes[status->next];
    rate = now > since && bytes >= from
               ? static_cast<long long>((bytes - from) * 1000 / static_cast<unsigned long long>(now - since))
               : 0;
  }
  status->sample_ms[status->next] = now;
  status->sample_bytes[status->next] = bytes;
  status->next = (status->next + 1) % SHOWN_RATE_SAMPLES;
  char line[256];
  if (format_download_status(line, sizeof line, status->name, bytes, rate)) {
    console_status(line);
    status->shown_at = now;
  }
}

int watch_download(unsigned long long bytes, long long now, void *context) {
  download_watch *watch = static_cast<download_watch *>(context);
  if (bytes > watch->most) {
    watch->most = bytes;
    watch->most_at = now;
  }
  if (bytes > watch->last) {
    unsigned long long step = bytes - watch->last;
    long long ms = now - watch->last_at;
    if (step > watch->largest_step)
      watch->largest_step = step;
    // step / ms > fast_step / fast_ms, without dividing
    if (ms > 0 && step * static_cast<unsigned long long>(watch->fast_ms) >
                      watch->fast_step * static_cast<unsigned long long>(ms)) {
      watch->fast_step = step;
      watch->fast_ms = ms;
    }
  }
  // PowerShell deletes its file as the transfer fails.
  if (bytes == 0 && watch->most > 0 && watch->gone_at < 0)
    watch->gone_at = now;
  watch->last = bytes;
  watch->last_at = now;
  if (watch->shown)
    show_download_status(bytes, now, watch->shown);
  if (watch->judged_from < 0 && (bytes > 0 || now >= watch->judge.window_ms || path_exists(watch->path)))
    watch->judged_from = now;
  return watch->judged_from >= 0 && transfer_too_slow(&watch->judge, bytes, now - watch->judged_from);
}

}  // namespace

void start_rate_judge(rate_judge *judge, int window_seconds, int min_rate) {
  judge->window_ms = static_cast<long long>(window_seconds) * 1000;
  judge->min_rate = static_cast<unsigned long long>(min_rate);
  judge->at[0] = 0;
  judge->bytes[0] = 0;
  judge->count = 1;
  judge->newest = 0;
}

int transfer_too_slow(rate_judge *judge, unsigned long long bytes, long long now_ms) {
  // Seventeen gaps of at least a sixteenth of the window: the oldest size
  // kept is always more than a window old once a window has passed.
  long long spacing = judge->window_ms / 16 > 0 ? judge->window_ms / 16 : 1;
  if (now_ms - judge->at[judge->newest] >= spacing) {
    judge->newest = (judge->newest + 1) % RATE_SAMPLES;
    judge->at[judge->newest] = now_ms;
    judge->bytes[judge->newest] = bytes;
    if (judge->count < RATE_SAMPLES)
      ++judge->count;
  }
  // The newest size that is at least a window old.
  int from = -1;
  for (int k = 0; k < judge->count; ++k) {
    int i = (judge->newest - k + RATE_SAMPLES) % RATE_SAMPLES;
    if (now_ms - judge->at[i] >= judge->window_ms) {
      from = i;
      break;
    }
  }
  if (from < 0)
    return 0;
  unsigned long long got = bytes > judge->bytes[from] ? bytes - judge->bytes[from] : 0;
  unsigned long long age = static_cast<unsigned long long>(now_ms - judge->at[from]);
  return got * 1000 < judge->min_rate * age;
}

download_failure failed_transfer_cause(host_kind host, command_end end, int status, unsigned long long bytes,
                                       int disk_full) {
  if (end == COMMAND_TOO_LARGE)
    return DOWNLOAD_PAST_BOUND;
  if (end == COMMAND_TOO_SLOW || end == COMMAND_TIMED_OUT)
    return DOWNLOAD_TOO_SLOW;
  // What cmd and sh answer for a program they cannot find.
  const int NO_SUCH_PROGRAM = host == HOST_WINDOWS ? 9009 : 127;
  if (end == COMMAND_NOT_STARTED || (end == COMMAND_ENDED && status == NO_SUCH_PROGRAM))
    return DOWNLOAD_NO_TOOL;
  if (disk_full)
    return DOWNLOAD_DISK_FULL;
  // An error status brings no body into the file; a reset or a short body
  // leaves what had come.
  return bytes > 0 ? DOWNLOAD_CUT_SHORT : DOWNLOAD_NO_ANSWER;
}

namespace {

// Less than this free is too little for the device tool, the largest file
// the program fetches, and any failed write there failed for want of space.
const unsigned long long FULL_FLOOR = 1024ULL * 1024;
// What a file system keeps for itself of the last free blocks, beyond the
// file's own bytes.
const unsigned long long FILE_SYSTEM_SLACK = 64 * 1024;

int volume_is_full(const char *path) {
  unsigned long long bytes;
  return free_space_at(path, &bytes) && bytes < FULL_FLOOR;
}

}  // namespace

int transfer_filled_disk(unsigned long long free_at_start, unsigned long long most, unsigned long long unseen,
                         unsigned long long free_now) {
  if (free_now < FULL_FLOOR)
    return 1;
  if (free_at_start == UNKNOWN_SPACE || most == 0)
    return 0;
  return most + FILE_SYSTEM_SLACK + unseen >= free_at_start;
}

unsigned long long unseen_growth(unsigned long long largest_step, unsigned long long step,
                                 long long step_ms, long long most_ms, long long gone_ms) {
  unsigned long long unseen = 2 * largest_step;
  // A program held still by a busy machine looks again only when the file
  // has grown and been deleted: what it may have grown meanwhile is its
  // fastest rate over that time.
  if (gone_ms >= 0 && step_ms > 0 && gone_ms > most_ms) {
    unsigned long long meanwhile = step * static_cast<unsigned long long>(gone_ms - most_ms) /
                                   static_cast<unsigned long long>(step_ms);
    if (meanwhile > unseen)
      unseen = meanwhile;
  }
  return unseen;
}

int format_download_status(char *buf, size_t size, const char *name, unsigned long long bytes,
                           long long rate) {
  char amount[32];
  if (bytes < 1024 * 1024)
    snprintf(amount, sizeof amount, "%.1f KB", static_cast<double>(bytes) / 1024);
  else
    snprintf(amount, sizeof amount, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
  if (rate < 0)
    return fits(snprintf(buf, size, "正在下载 %s  %s  等待服务器响应......", name, amount), size);
  if (rate < 1024 * 1024)
    return fits(snprintf(buf, size, "正在下载 %s  %s  %.0f KB/s", name, amount,
                         static_cast<double>(rate) / 1024),
                size);
  return fits(snprintf(buf, size, "正在下载 %s  %s  %.1f MB/s", name, amount,
                       static_cast<double>(rate) / (1024 * 1024)),
              size);
}

int format_temporary_path(char *buf, size_t size, const char *target) {
  return fits(snprintf(buf, size, "%s.tmp", target), size);
}

int format_download_command(char *buf, size_t size, host_kind host, const char *system_folder,
                            const char *url, const char *path, int stall_seconds) {
  if (host == HOST_WINDOWS) {
    // Inside PowerShell's single-quoted strings, itself inside cmd's double
    // quotes, where cmd still expands a percent sign; the program's own URLs
    // and paths hold none of these.
    if (strpbrk(url, "'\"%") || strpbrk(path, "'\"%"))
      return 0;
    char program[1024];
    if (!format_system_program(program, sizeof program, system_folder, POWERSHELL_PROGRAM))
      return 0;
    // No profile of the user's (slow, chatty, or changing what the transfer
    // relies on) and no prompt. Windows PowerShell on .NET Framework offers
    // a server only SSL 3.0 and TLS 1.0 unless the machine says otherwise:
    // TLS 1.2 is added to what it offers, and SystemDefault (0), which
    // leaves the choice to Windows and its TLS 1.3, is left alone.
    return fits(snprintf(buf, size,
                         "%s -NoProfile -NonInteractive -Command \"%s;"
                         "$wc=New-Object Net.WebClient;"
                         "$wc.Headers.Add('User-Agent','%s');"
                         "$wc.DownloadFile('%s', '%s')\" >nul 2>&1",
                         program, TLS_CLAUSE, USER_AGENT, url, path),
                size);
  }
  // Single quotes keep every byte literal for /bin/sh; only a single quote
  // itself could break out of them.
  if (strchr(url, '\'') || strchr(path, '\''))
    return 0;
  // -q, which curl takes only as its first argument: no configuration file
  // of the user's (an "insecure" in ~/.curlrc) may change the transfer of
  // what will be run. -f: an HTTP error status fails the transfer. The
  // connect bound and the stall limit keep a silent server from hanging the
  // program without capping a slow download that still makes progress.
  // Redirects may not leave HTTPS, since what is fetched may be run.
  return fits(snprintf(buf, size,
                       "curl -q -sSfL --proto-redir =https -A '%s' --connect-timeout 20 "
                       "--speed-limit 1 --speed-time %d -o '%s' '%s' >/dev/null 2>&1",
                       USER_AGENT, stall_seconds, path, url),
              size);
}

int format_server_url(char *buf, size_t size, const char *path) {
  return fits(snprintf(buf, size, "https://%s%s", DIST_HOST_NAME, path), size);
}

int download_file(const char *url, const char *target, int window_seconds, body_check check,
                  const void *context, const char *shown_name, download_failure *why) {
  download_failure ignored;
  if (!why)
    why = &ignored;
  *why = DOWNLOAD_NO_ANSWER;
  char temporary[512];
  char folder[1024];
  if (!format_temporary_path(temporary, sizeof temporary, target) ||
      !system_folder(folder, sizeof folder))
    return 0;
  // The line grows with the system folder's path.
  size_t room = 1024 + strlen(folder) + strlen(url) + strlen(temporary);
  char *line = static_cast<char *>(malloc(room));
  if (!line)
    return 0;
  if (!format_download_command(line, room, THIS_HOST, folder, url, temporary, window_seconds)) {
    free(line);
    return 0;
  }
  // Made here first, so that a folder that cannot be written is told apart
  // from a server that does not answer; removed again, since the transfer's
  // own file is what tells that it has begun.
  FILE *probe = open_file(temporary, "wb");
  if (!probe) {
    free(line);
    *why = volume_is_full(temporary) ? DOWNLOAD_DISK_FULL : DOWNLOAD_NOT_WRITABLE;
    return 0;
  }
  fclose(probe);
  remove_file(temporary);
  // What the transfer may fill, on the volume where its file goes.
  unsigned long long free_at_start = UNKNOWN_SPACE;
  if (!free_space_at(temporary, &free_at_start))
    free_at_start = UNKNOWN_SPACE;

  // Neither transfer tool bounds the speed of a transfer or its size by
  // itself: a server that dribbles a few bytes now and then, or sends
  // without end, would hold the program at its banner. Either ends as a
  // failed transfer. A slow link that keeps coming is no such server: a
  // bound on the whole transfer's time would fail it at every try, so only
  // its speed is judged. The same watch shows how far it has got, when a
  // name is to be shown.
  download_status shown = {shown_name, -1, 0, 0, {}, {}, 0};
  download_watch watch;
  start_rate_judge(&watch.judge, window_seconds, DOWNLOAD_MIN_RATE);
  watch.shown = shown_name ? &shown : nullptr;
  watch.most = 0;
  watch.most_at = 0;
  watch.last = 0;
  watch.last_at = 0;
  watch.largest_step = 0;
  watch.fast_step = 0;
  watch.fast_ms = 1;
  watch.gone_at = -1;
  watch.path = temporary;
  watch.judged_from = -1;
  download_bounds bounds = {temporary, static_cast<unsigned long long>(DOWNLOAD_MAX_MIB) * 1024 * 1024,
                            watch_download, &watch};
  int status = 1;
  command_end end = run_download_command(line, &bounds, &status);
  if (end != COMMAND_ENDED)
    status = 1;
  free(line);
  if (shown.shown_at >= 0)
    console_status("");
  set_window_title();

  // Resident security software may open the fresh file without sharing it
  // for a moment: the check must not take that for a bad body.
  int held = 0;
  if (status == 0 && check)
    wait_until_readable(temporary, &held);
  if (status != 0) {
    unsigned long long left = size_of(temporary);
    unsigned long long most = left > watch.most ? left : watch.most;
    unsigned long long free_now = UNKNOWN_SPACE;
    if (!free_space_at(temporary, &free_now))
      free_now = UNKNOWN_SPACE;
    *why = failed_transfer_cause(THIS_HOST, end, status, most,
                                 transfer_filled_disk(free_at_start, most,
                                                      unseen_growth(watch.largest_step, watch.fast_step,
                                                                    watch.fast_ms, watch.most_at, watch.gone_at),
                                                      free_now));
    remove_file(temporary);
    return 0;
  }
  if (held || (check && !check(temporary, context))) {
    *why = held ? DOWNLOAD_HELD : DOWNLOAD_REFUSED;
    remove_file(temporary);
    return 0;
  }
  if (!replace_file(temporary, target, &held)) {
    *why = held ? DOWNLOAD_HELD : volume_is_full(temporary) ? DOWNLOAD_DISK_FULL : DOWNLOAD_NOT_WRITABLE;
    remove_file(temporary);
    return 0;
  }
  return 1;
}
