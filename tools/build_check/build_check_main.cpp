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
//   vtr_build_check release FILE PIN...
//     the maker's judgement of a build to publish: as "signed", and besides
//     the signature carries nothing but at most one RFC 3161 time stamp in
//     its unauthenticated attributes (no nested signature), and FILE states
//     a version that the program reads.
//   vtr_build_check version FILE
//     prints the version FILE states, as the program reads it (YYYY.MM.DD),
//     or "FILE: REASON" and exits 1.
//   vtr_build_check signer FILE
//     prints "PIN THUMBPRINT NAME" of the certificate that signed FILE: the
//     SHA-256 of its key (as pins are written), the SHA-1 of the
//     certificate (as Windows shows a thumbprint) and its subject's common
//     name; "FILE: REASON" and exit 1 when the signature does not read.
//   vtr_build_check facts FILE
//     prints "VERSION SIGNED" of a whole Windows x86-64 program: the version
//     it states as the program reads it ("none" when it states none that
//     reads), and 1 when it carries a certificate table, else 0; exits 1
//     when FILE is no such program.
//   vtr_build_check pins FILE PIN
//     exits 0 when the bytes that FILE's signature covers hold the pin's 32
//     bytes, as a build holds each key it pins; else 1.
//   vtr_build_check stamped FILE
//     exits 0 when FILE's signature reads and its unauthenticated
//     attributes hold an RFC 3161 time stamp and nothing else: a signature
//     without one verifies only while its certificate is valid. Else 1.
//   vtr_build_check layout FILE
//     prints where the parts lie that the Authenticode digest leaves out,
//     one "NAME OFFSET LENGTH" a line: checksum, security-entry,
//     certificate-table (length 0 when there is none) and, when the
//     signature reads and carries them, unauthenticated-attributes.
// A wrong command line exits 2.
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "provisioning/authenticode.h"
#include "provisioning/image_check.h"
#include "provisioning/sha256.h"

namespace {

const char NO_VERSION[] = "it states no version that the program reads (RT_VERSION id 1, a VS_FIXEDFILEINFO)";

// The dotted form of the OID whose DER value bytes these are.
void print_oid(FILE *out, const unsigned char *p, size_t n) {
  unsigned long long arc = 0;
  int first = 1;
  for (size_t i = 0; i < n; ++i) {
    arc = arc << 7 | (p[i] & 0x7f);
    if (p[i] & 0x80)
      continue;
    if (first)
      fprintf(out, "%llu.%llu", arc < 80 ? arc / 40 : 2, arc < 80 ? arc % 40 : arc - 80);
    else
      fprintf(out, ".%llu", arc);
    first = 0;
    arc = 0;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

int read_pin(const char *text, unsigned char pin[SHA256_SIZE]) {
  if (strlen(text) != 64)
    return 0;
  for (int i = 0; i < SHA256_SIZE; ++i) {
    int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0)
      return 0;
    pin[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return 1;
}

int usage(void) {
  fprintf(stderr,
          "usage: vtr_build_check digest FILE | signed FILE PIN... | release FILE PIN... | version FILE |"
          " signer FILE | layout FILE | facts FILE | stamped FILE | pins FILE PIN\n");
  return 2;
}

int print_digest(const char *path) {
  unsigned char digest[SHA256_SIZE];
  if (!file_authenticode_digest(path, digest)) {
    fprintf(stderr, "%s: not a readable PE image\n", path);
    return 1;
  }
  for (unsigned char byte : digest)
    printf("%02x", byte);
  printf("\n");
  return 0;
}

int print_version(const char *path, const unsigned char *data, size_t size) {
  unsigned short version[4];
  if (!read_pe_file_version(data, size, version)) {
    fprintf(stderr, "%s: %s\n", path, NO_VERSION);
    return 1;
  }
  printf("%04u.%02u.%02u\n", version[0], version[1], version[2]);
  return 0;
}

int print_signer(const char *path, const unsigned char *data, size_t size) {
  build_signature signature;
  signature_fault fault = read_build_signature(data, size, &signature);
  if (fault != SIGNATURE_HOLDS) {
    fprintf(stderr, "%s: %s\n", path, signature_fault_text(fault));
    return 1;
  }
  unsigned char pin[SHA256_SIZE], thumbprint[SHA_DIGEST_LENGTH];
  sha256_of(signature.signer_key, signature.signer_key_size, pin);
  SHA1(signature.signer_certificate, signature.signer_certificate_size, thumbprint);
  for (unsigned char byte : pin)
    printf("%02x", byte);
  printf(" ");
  for (unsigned char byte : thumbprint)
    printf("%02x", byte);
  printf(" ");
  const unsigned char *name;
  size_t name_size;
  if (signer_common_name(signature, &name, &name_size))
    for (size_t i = 0; i < name_size; ++i)
      putchar(name[i] < 0x20 || name[i] == 0x7f ? '?' : name[i]);
  printf("\n");
  return 0;
}

int print_layout(const char *path, const unsigned char *data, size_t size) {
  pe_layout pe;
  if (!read_pe_layout(data, size, &pe) || !pe.has_security_entry) {
    fprintf(stderr, "%s: not a readable PE image\n", path);
    return 1;
  }
  printf("checksum %llu 4\nsecurity-entry %llu 8\ncertificate-table %llu %llu\n", pe.checksum_at,
         pe.directory_entry_at, pe.table_at, pe.table_size);
  build_signature signature;
  if (read_build_signature(data, size, &signature) == SIGNATURE_HOLDS && signature.unauthenticated)
    printf("unauthenticated-attributes %llu %llu\n",
           static_cast<unsigned long long>(signature.unauthenticated - data),
           static_cast<unsigned long long>(signature.unauthenticated_size));
  return 0;
}

int print_facts(const char *path, const unsigned char *data, size_t size) {
  pe_layout pe;
  if (!is_complete_image(HOST_WINDOWS, data, size) || !read_pe_layout(data, size, &pe)) {
    fprintf(stderr, "%s: not a whole Windows x86-64 program\n", path);
    return 1;
  }
  unsigned short version[4];
  if (read_pe_file_version(data, size, version))
    printf("%04u.%02u.%02u", version[0], version[1], version[2]);
  else
    printf("none");
  printf(" %d\n", pe.table_size != 0);
  return 0;
}

int is_time_stamped(const unsigned char *data, size_t size) {
  build_signature signature;
  if (read_build_signature(data, size, &signature) != SIGNATURE_HOLDS || !signature.unauthenticated)
    return 1;
  const unsigned char *type;
  size_t type_size;
  return read_unauthenticated(signature, &type, &type_size) == UNAUTHENTICATED_ONLY_A_TIME_STAMP ? 0 : 1;
}

int holds_pin(const char *path, const unsigned char *data, size_t size, const unsigned char pin[SHA256_SIZE]) {
  pe_layout pe;
  if (!read_pe_layout(data, size, &pe)) {
    fprintf(stderr, "%s: not a readable PE image\n", path);
    return 1;
  }
  size_t covered = pe.table_size != 0 && pe.table_at < size ? static_cast<size_t>(pe.table_at) : size;
  for (size_t i = 0; i + SHA256_SIZE <= covered; ++i)
    if (memcmp(data + i, pin, SHA256_SIZE) == 0)
      return 0;
  return 1;
}

// What the maker publishes: what every build that pins the key takes, and
// nothing that a reader of the signature could take for more.
int check_release(const char *path, const unsigned char *data, size_t size) {
  build_signature signature;
  if (read_build_signature(data, size, &signature) != SIGNATURE_HOLDS)
    return 1;
  const unsigned char *type;
  size_t type_size;
  unauthenticated_kind kind = read_unauthenticated(signature, &type, &type_size);
  if (kind != UNAUTHENTICATED_ONLY_A_TIME_STAMP) {
    fprintf(stderr, "%s: its signature carries ", path);
    if (kind == UNAUTHENTICATED_NESTED_SIGNATURE)
      fprintf(stderr, "a nested signature");
    else if (kind == UNAUTHENTICATED_SECOND_ATTRIBUTE)
      fprintf(stderr, "a second unauthenticated attribute");
    else
      fprintf(stderr, "an unauthenticated attribute");
    if (type) {
      fprintf(stderr, " (");
      print_oid(stderr, type, type_size);
      fprintf(stderr, ")");
    }
    fprintf(stderr, "; a release carries nothing there but at most one RFC 3161 time stamp\n");
    return 1;
  }
  unsigned short version[4];
  if (!read_pe_file_version(data, size, version)) {
    fprintf(stderr, "%s: %s\n", path, NO_VERSION);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3)
    return usage();
  const char *verb = argv[1], *path = argv[2];
  int pinning = strcmp(verb, "signed") == 0 || strcmp(verb, "release") == 0 ||
                (strcmp(verb, "pins") == 0 && argc == 4);
  if (strcmp(verb, "digest") == 0 && argc == 3)
    return print_digest(path);
  if (!(pinning && argc >= 4) && !(argc == 3 && (strcmp(verb, "version") == 0 || strcmp(verb, "signer") == 0 ||
                                                  strcmp(verb, "layout") == 0 || strcmp(verb, "facts") == 0 ||
                                                  strcmp(verb, "stamped") == 0)))
    return usage();
  size_t count = pinning ? static_cast<size_t>(argc - 3) : 0;
  unsigned char(*pins)[SHA256_SIZE] = static_cast<unsigned char(*)[SHA256_SIZE]>(malloc(count > 0 ? count * SHA256_SIZE : 1));
  if (!pins)
    return 2;
  for (size_t i = 0; i < count; ++i)
    if (!read_pin(argv[3 + i], pins[i])) {
      fprintf(stderr, "not a pin (64 hex digits): %s\n", argv[3 + i]);
      free(pins);
      return 2;
    }
  // Read once: every judgement below is of the same bytes.
  size_t size = 0;
  unsigned char *data = read_build_file(path, &size);
  int status = 1;
  if (!data) {
    fprintf(stderr, "%s: %s\n", path, signature_fault_text(SIGNATURE_UNREADABLE_FILE));
  } else if (strcmp(verb, "version") == 0) {
    status = print_version(path, data, size);
  } else if (strcmp(verb, "signer") == 0) {
    status = print_signer(path, data, size);
  } else if (strcmp(verb, "layout") == 0) {
    status = print_layout(path, data, size);
  } else if (strcmp(verb, "facts") == 0) {
    status = print_facts(path, data, size);
  } else if (strcmp(verb, "stamped") == 0) {
    status = is_time_stamped(data, size);
  } else if (strcmp(verb, "pins") == 0) {
    status = holds_pin(path, data, size, pins[0]);
  } else {
    signature_fault fault = check_build_signature(data, size, pins, count);
    if (fault != SIGNATURE_HOLDS)
      fprintf(stderr, "%s: %s\n", path, signature_fault_text(fault));
    else if (strcmp(verb, "release") == 0)
      status = check_release(path, data, size);
    else
      status = 0;
  }
  free(data);
  free(pins);
  return status;
}
