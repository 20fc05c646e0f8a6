#include "platform/files.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

int path_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

int is_folder(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int current_folder(char *buf, size_t size) {
  return getcwd(buf, size) != nullptr;
}

int make_folder(const char *path) {
  return mkdir(path, 0777) == 0;
}

int replace_file(const char *from, const char *to, int *held) {
  // Nothing holds a file against its rename here.
  if (held)
    *held = 0;
  // Transfers arrive without execute permission, but the tools fetched into
  // the working folder are run from there.
  chmod(from, 0755);
  return rename(from, to) == 0;
}

void remove_set_aside_files(const char *to) {
  // A rename replaces a running file here; nothing is ever set aside.
  (void)to;
}
