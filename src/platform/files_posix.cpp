#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/host.h"

int path_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

int is_folder(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

FILE *open_file(const char *path, const char *mode) {
  return fopen(path, mode);
}

int remove_file(const char *path) {
  return unlink(path) == 0;
}

int current_folder(char *buf, size_t size) {
  return getcwd(buf, size) != nullptr;
}

int make_folder(const char *path) {
  return mkdir(path, 0777) == 0;
}

namespace {

// Copies `from` to a new file `to` with mode 0755. 1 on success.
int copy_executable(const char *from, const char *to) {
  int in = open(from, O_RDONLY);
  if (in < 0)
    return 0;
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (out < 0) {
    close(in);
    return 0;
  }
  char buf[64 * 1024];
  ssize_t n;
  int ok = 1;
  while (ok && (n = read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0)
        ok = errno == EINTR;
      else
        done += w;
    }
  }
  close(in);
  if (close(out) != 0)
    ok = 0;
  if (!ok)
    remove(to);
  return ok;
}

}  // namespace

int replace_file(const char *from, const char *to, int *held) {
  // Nothing holds a file against its rename here.
  if (held)
    *held = 0;
  // Transfers arrive without execute permission, but the tools fetched into
  // the working folder and the program's new build are run from there.
  chmod(from, 0755);
  if (rename(from, to) == 0)
    return 1;
  // From another file system (a working folder elsewhere than the program)
  // the file is copied beside `to` first, so that the last step is still a
  // rename; a copy cut short never holds the name.
  char sibling[1100];
  if (errno != EXDEV || !fits(snprintf(sibling, sizeof sibling, "%s.new", to), sizeof sibling) ||
      !copy_executable(from, sibling))
    return 0;
  if (rename(sibling, to) == 0) {
    remove(from);
    return 1;
  }
  remove(sibling);
  return 0;
}

void remove_set_aside_files(const char *to) {
  // A rename replaces a running file here; nothing is ever set aside.
  (void)to;
}

int wait_until_readable(const char *path, int *held) {
  if (held)
    *held = 0;
  return access(path, R_OK) == 0;
}

int free_space_at(const char *path, unsigned long long *bytes) {
  char folder[4096];
  const char *slash = strrchr(path, '/');
  size_t n = slash ? static_cast<size_t>(slash - path) + 1 : 0;
  if (n >= sizeof folder)
    return 0;
  memcpy(folder, path, n);
  folder[n] = '\0';
  struct statvfs st;
  if (statvfs(n ? folder : ".", &st) != 0)
    return 0;
  *bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  return 1;
}
