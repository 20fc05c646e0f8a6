// Feeds arbitrary bytes, as an offered build from the network, to the
// complete-image check of both platforms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "provisioning/image_check.h"

namespace {

int starts_with(const uint8_t *data, size_t size, const char *magic) {
  size_t n = strlen(magic);
  return size >= n && memcmp(data, magic, n) == 0;
}

// Bytes after the end of a whole image do not make it less whole: every
// check is a bound that the larger file still meets.
int still_taken_with_a_byte_more(host_kind host, const uint8_t *data, size_t size) {
  uint8_t *longer = static_cast<uint8_t *>(malloc(size + 1));
  if (!longer)
    return 1;
  if (size)
    memcpy(longer, data, size);
  longer[size] = 0xff;
  int taken = is_complete_image(host, longer, size + 1);
  free(longer);
  return taken;
}

const host_kind HOSTS[] = {HOST_POSIX, HOST_WINDOWS};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (host_kind host : HOSTS) {
    int taken = is_complete_image(host, data, size);
    if (taken != 0 && taken != 1)
      abort();
    if (!taken)
      continue;
    if (host == HOST_WINDOWS ? !starts_with(data, size, "MZ")
                             : !starts_with(data, size, "\177ELF") && !starts_with(data, size, "#!"))
      abort();
    if (!still_taken_with_a_byte_more(host, data, size))
      abort();
  }
  return 0;
}
