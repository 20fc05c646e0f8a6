#include "provisioning/downloader.h"

#include <cstdio>
#include <cstring>

#include "front_end.h"
#include "platform/files.h"

const char USER_AGENT[] = "VTR/1.0";

namespace {

int fits(int n, size_t size) {
  return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace

int format_temporary_path(char *buf, size_t size, const char *target) {
  return fits(snprintf(buf, size, "%s.tmp", target), size);
}

int format_download_command(char *buf, size_t size, host_kind host, const char *url, const char *path) {
  if (host == HOST_WINDOWS) {
    // Inside PowerShell's single-quoted strings, itself inside cmd's double
    // quotes; the program's own URLs and paths hold neither kind of quote.
    if (strpbrk(url, "'\"") || strpbrk(path, "'\""))
      return 0;
    return fits(snprintf(buf, size,
                         "powershell -Command \"$wc=New-Object Net.WebClient;"
                         "$wc.Headers.Add('User-Agent','%s');"
                         "$wc.DownloadFile('%s', '%s')\" >nul 2>&1",
                         USER_AGENT, url, path),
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
                       "--speed-limit 1 --speed-time 30 -o '%s' '%s' >/dev/null 2>&1",
                       USER_AGENT, path, url),
              size);
}

int format_server_url(char *buf, size_t size, const char *path) {
  return fits(snprintf(buf, size, "https://%s%s", DIST_HOST_NAME, path), size);
}

int download_file(const char *url, const char *target) {
  char temporary[512];
  char line[512];
  if (!format_temporary_path(temporary, sizeof temporary, target) ||
      !format_download_command(line, sizeof line, THIS_HOST, url, temporary))
    return 0;

  // Neither transfer tool bounds a whole transfer or its size by itself: a
  // server that dribbles a few bytes now and then, or sends without end,
  // would hold the program at its banner. Either ends as a failed transfer.
  command_bounds bounds = {DOWNLOAD_SECONDS, temporary,
                           static_cast<unsigned long long>(DOWNLOAD_MAX_MIB) * 1024 * 1024};
  int status = 1;
  if (run_bounded_command(line, &bounds, &status) != COMMAND_ENDED)
    status = 1;
  set_window_title();

  if (status != 0) {
    remove(temporary);
    return 0;
  }
  if (!replace_file(temporary, target)) {
    remove(temporary);
    return 0;
  }
  return 1;
}
