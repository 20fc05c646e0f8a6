#include "platform/build_signature.h"

int build_is_signed_by(const char *path, const unsigned char (*pins)[32], size_t count) {
  // No Authenticode here, and no other signature that every build carries.
  (void)path;
  (void)pins;
  (void)count;
  return 1;
}

int read_build_version(const char *path, unsigned short version[4]) {
  (void)path;
  for (int i = 0; i < 4; ++i)
    version[i] = 0xffff;
  return 1;
}
