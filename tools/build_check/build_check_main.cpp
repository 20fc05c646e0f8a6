// Checks, on the machine that publishes or releases a build, a signed
// Windows build by the rules and the code with which the program judges an
// offered build, so that nothing goes out that users' copies would refuse.
//   vtr_build_check digest FILE
//     prints FILE's Authenticode SHA-256 digest in hex; exits 1 when FILE
//     is no PE image.
//   vtr_build_check signed FILE PIN...
//     exits 0 when FILE's signature holds for one of the PINs (SHA-256 of
//     a signer's DER SubjectPublicKeyInfo, 64 hex digits); otherwise prints
//     "FILE: REASON" and exits 1.
// A wrong command line exits 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "provisioning/authenticode.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

int read_pin(const char *text, unsigned char pin[32]) {
  if (strlen(text) != 64)
    return 0;
  for (int i = 0; i < 32; ++i) {
    int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0)
      return 0;
    pin[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return 1;
}

int usage(void) {
  fprintf(stderr, "usage: vtr_build_check digest FILE | vtr_build_check signed FILE PIN...\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "digest") == 0) {
    unsigned char digest[AUTHENTICODE_DIGEST_SIZE];
    if (!file_authenticode_digest(argv[2], digest)) {
      fprintf(stderr, "%s: not a readable PE image\n", argv[2]);
      return 1;
    }
    for (unsigned char byte : digest)
      printf("%02x", byte);
    printf("\n");
    return 0;
  }
  if (argc < 4 || strcmp(argv[1], "signed") != 0)
    return usage();
  size_t count = static_cast<size_t>(argc - 3);
  unsigned char(*pins)[32] = static_cast<unsigned char(*)[32]>(malloc(count * 32));
  for (size_t i = 0; pins && i < count; ++i)
    if (!read_pin(argv[3 + i], pins[i])) {
      fprintf(stderr, "not a pin (64 hex digits): %s\n", argv[3 + i]);
      free(pins);
      return 2;
    }
  if (!pins)
    return 2;
  signature_fault fault = check_build_signature_file(argv[2], pins, count);
  free(pins);
  if (fault != SIGNATURE_HOLDS) {
    fprintf(stderr, "%s: %s\n", argv[2], signature_fault_text(fault));
    return 1;
  }
  return 0;
}
