#include "provisioning/update_signers.h"

#include "build_settings.h"
#include "platform/host.h"
#include "provisioning/authenticode.h"

namespace {

// Reads a decimal number of exactly `digits` digits at `*text`.
int read_number(const char **text, int digits, unsigned *value) {
  *value = 0;
  for (int i = 0; i < digits; ++i, ++*text) {
    if (**text < '0' || **text > '9')
      return 0;
    *value = *value * 10 + static_cast<unsigned>(**text - '0');
  }
  return 1;
}

}  // namespace

int version_is_newer(const unsigned short offered[4], const char *now) {
  unsigned mine[4] = {0, 0, 0, 0};
  if (!read_number(&now, 4, &mine[0]) || *now++ != '.' || !read_number(&now, 2, &mine[1]) ||
      *now++ != '.' || !read_number(&now, 2, &mine[2]) || *now != '\0')
    return 0;
  for (int i = 0; i < 4; ++i)
    if (offered[i] != mine[i])
      return offered[i] > mine[i];
  return 0;
}

int offered_build_may_replace_this_one(const unsigned char *data, size_t size) {
  if (UPDATE_SIGNER_COUNT == 0)
    return 1;
  // Only Windows executables carry a signature and a version; elsewhere
  // the pins are for the Windows build that this source also makes, and no
  // offered build counts as older.
  if (THIS_HOST != HOST_WINDOWS)
    return 1;
  unsigned short offered[4];
  return check_build_signature(data, size, UPDATE_SIGNER_PINS, static_cast<size_t>(UPDATE_SIGNER_COUNT)) ==
             SIGNATURE_HOLDS &&
         read_pe_file_version(data, size, offered) && version_is_newer(offered, VERSION_NOW);
}
