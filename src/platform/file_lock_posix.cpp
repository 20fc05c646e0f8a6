#include "platform/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int held = -1;

// Close-on-exec: neither a command line's children (a device tool's server
// lives on after its command) nor a build exec'd in place may carry the lock.
lock_result take(const char *path, int wait) {
  if (held >= 0)
    return LOCK_TAKEN;
  for (;;) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      return LOCK_UNAVAILABLE;
    int r;
    while ((r = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      int busy = errno == EWOULDBLOCK;
      close(fd);
      return busy ? LOCK_BUSY : LOCK_UNAVAILABLE;
    }
    // The holder before us removed the file as it let go; a lock on that
    // removed file would guard nothing against a process that opens the
    // path anew, so only a lock on the file now at the path counts.
    struct stat locked;
    struct stat current;
    if (fstat(fd, &locked) == 0 && stat(path, &current) == 0 && locked.st_dev == current.st_dev &&
        locked.st_ino == current.st_ino) {
      held = fd;
      return LOCK_TAKEN;
    }
    close(fd);
  }
}

}  // namespace

lock_result try_lock_file(const char *path) {
  return take(path, 0);
}

lock_result wait_lock_file(const char *path) {
  return take(path, 1);
}

void release_lock_file(const char *path) {
  if (held < 0)
    return;
  // Removed while still locked, so that no other process can lock this file
  // after it has left the folder.
  unlink(path);
  close(held);
  held = -1;
}
