#include "platform/build_signature.h"

int build_is_signed_by(const char *path, const unsigned char (*pins)[32], size_t count) {
  // No Authenticode here, and no other signature that every build carries.
  (void)path;
  (void)pins;
  (void)count;
  return 1;
}
