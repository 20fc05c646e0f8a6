#include "platform/self_replace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/files.h"

namespace {

char **program_arguments = nullptr;
// exec keeps the environment, so the build started in place finds it.
const char HAND_OVER_MARK[] = "VTR_HANDED_OVER";

// The old file's second name, beside the executable, while the new build
// starts; a build that cannot start gives the name back to it.
const char REPLACED_BUILD_FILE[] = "vtr_replaced.old";

// `name` in the folder of `exe_path`. 1 when it fits.
int beside(const char *exe_path, const char *name, char *out, size_t size) {
  const char *slash = strrchr(exe_path, '/');
  if (!slash)
    return 0;
  int n = snprintf(out, size, "%.*s/%s", static_cast<int>(slash - exe_path), exe_path, name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Puts `installer` at `exe_path` through replace_file, so that a failure at
// any point leaves the running program's file as it was, with a second name
// for the old file while the new build starts.
int replace_executable(const char *exe_path, const char *installer) {
  char aside[1100];
  int kept = beside(exe_path, REPLACED_BUILD_FILE, aside, sizeof aside);
  if (kept) {
    unlink(aside);
    // Without it the update still goes on; it only cannot be undone.
    kept = link(exe_path, aside) == 0;
  }
  if (replace_file(installer, exe_path))
    return 1;
  if (kept)
    unlink(aside);
  remove(installer);
  return 0;
}

}  // namespace

void keep_program_arguments(char **argv) {
  program_arguments = argv;
}

int executable_path(char *buf, size_t size) {
  ssize_t n = readlink("/proc/self/exe", buf, size - 1);
  if (n <= 0 || static_cast<size_t>(n) >= size - 1)
    return 0;
  buf[n] = '\0';
  // Once another copy's update has replaced the file, the link names the
  // old file as "PATH (deleted)"; the program's place is still PATH.
  static const char GONE[] = " (deleted)";
  size_t gone = sizeof GONE - 1;
  struct stat st;
  if (static_cast<size_t>(n) > gone && strcmp(buf + n - gone, GONE) == 0 && stat(buf, &st) != 0)
    buf[static_cast<size_t>(n) - gone] = '\0';
  return 1;
}

void remember_own_image(void) {
  // /proc/self/exe names the running image for as long as it runs.
}

int own_image_was_replaced(const char *exe_path) {
  struct stat running, now;
  if (stat("/proc/self/exe", &running) != 0 || stat(exe_path, &now) != 0)
    return 0;
  return running.st_dev != now.st_dev || running.st_ino != now.st_ino;
}

int can_put_build_beside(const char *exe_path) {
  char folder[1100];
  size_t n = strlen(exe_path);
  if (n >= sizeof folder)
    return 0;
  memcpy(folder, exe_path, n + 1);
  char *slash = strrchr(folder, '/');
  if (!slash)
    return 0;
  slash[slash == folder ? 1 : 0] = '\0';
  // The new build is renamed over the executable in its folder: that takes
  // writing the folder, in a sticky folder owning the file or the folder,
  // and a file that is neither immutable nor append-only.
  struct stat dir, exe;
  if (access(folder, W_OK) != 0 || stat(folder, &dir) != 0 || stat(exe_path, &exe) != 0)
    return 0;
  uid_t me = geteuid();
  if ((dir.st_mode & S_ISVTX) && me != 0 && exe.st_uid != me && dir.st_uid != me)
    return 0;
  int fd = open(exe_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  int flags = 0;
  int fixed = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
  close(fd);
  return !fixed;
}

int put_new_build_in_place(const char *exe_path, const char *installer) {
  if (!program_arguments) {
    remove(installer);
    return 0;
  }
  return replace_executable(exe_path, installer);
}

int put_old_build_back(const char *exe_path) {
  char aside[1100];
  return beside(exe_path, REPLACED_BUILD_FILE, aside, sizeof aside) && rename(aside, exe_path) == 0;
}

int start_new_build(const char *exe_path, int *exit_code, long long *ran_ms) {
  fflush(stdout);
  setenv(HAND_OVER_MARK, "1", 1);
  console_release();
  execv(exe_path, program_arguments);
  // The new build could not start; this run goes on.
  unsetenv(HAND_OVER_MARK);
  console_prepare();
  *exit_code = 0;
  *ran_ms = 0;
  return 0;
}

int take_hand_over_mark(void) {
  int marked = getenv(HAND_OVER_MARK) != nullptr;
  unsetenv(HAND_OVER_MARK);
  return marked;
}

void remove_replaced_build(void) {
  // The old file's second name, once a new build has started. A copy that
  // still runs from it keeps its image whatever becomes of the name.
  char exe_path[1024];
  char aside[1100];
  if (executable_path(exe_path, sizeof exe_path) && beside(exe_path, REPLACED_BUILD_FILE, aside, sizeof aside))
    unlink(aside);
}
