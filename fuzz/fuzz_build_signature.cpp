// Feeds arbitrary bytes, as an offered build from the network, to the
// Authenticode digest and the reading and checking of its signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "provisioning/authenticode.h"
#include "provisioning/sha256.h"

namespace {

int lies_in(const unsigned char *p, size_t n, const uint8_t *data, size_t size) {
  return p >= data && n <= size && static_cast<size_t>(p - data) <= size - n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unsigned char digest[SHA256_SIZE];
  int hashed = authenticode_digest(data, size, digest);
  build_signature signature;
  signature_fault fault = read_build_signature(data, size, &signature);
  if (fault != SIGNATURE_HOLDS)
    return 0;
  // A signature that holds was laid out in a file whose digest it carries,
  // and everything handed on lies inside the bytes that were read.
  if (!hashed || !lies_in(signature.signer_key, signature.signer_key_size, data, size) ||
      !lies_in(signature.signature, signature.signature_size, data, size))
    abort();
  // Pinned to the key the bytes name, so that the key's arithmetic runs on
  // what the reader let through.
  unsigned char pin[1][SHA256_SIZE];
  sha256_of(signature.signer_key, signature.signer_key_size, pin[0]);
  fault = check_build_signature(data, size, pin, 1);
  if (fault != SIGNATURE_HOLDS && fault != SIGNATURE_DOES_NOT_VERIFY)
    abort();
  return 0;
}
