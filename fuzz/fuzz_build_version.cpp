// Feeds arbitrary bytes, as an offered build from the network, to the
// reader of its version resource, and to what the maker's tool reads of a
// signature that holds (its unauthenticated attributes, its signer's name).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "provisioning/authenticode.h"

namespace {

int lies_in(const unsigned char *p, size_t n, const uint8_t *data, size_t size) {
  return p >= data && n <= size && static_cast<size_t>(p - data) <= size - n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unsigned short version[4];
  int read = read_pe_file_version(data, size, version);
  // A version comes only from an image whose layout reads.
  pe_layout pe;
  if (read && !read_pe_layout(data, size, &pe))
    abort();
  build_signature signature;
  if (read_build_signature(data, size, &signature) != SIGNATURE_HOLDS)
    return 0;
  const unsigned char *type = nullptr, *name = nullptr;
  size_t type_size = 0, name_size = 0;
  read_unauthenticated(signature, &type, &type_size);
  if (type && !lies_in(type, type_size, data, size))
    abort();
  if (signer_common_name(signature, &name, &name_size) && !lies_in(name, name_size, data, size))
    abort();
  return 0;
}
