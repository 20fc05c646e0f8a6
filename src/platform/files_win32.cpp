#include "platform/files.h"

#include <direct.h>
#include <sys/stat.h>
#include <windows.h>

int path_exists(const char *path) {
  struct _stat64 st;
  return _stat64(path, &st) == 0;
}

int make_folder(const char *path) {
  return _mkdir(path) == 0;
}

int replace_file(const char *from, const char *to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}
