#include "platform/file_hash.h"

#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/evp.h>

int file_sha256(const char *path, unsigned char digest[SHA256_SIZE]) {
  // The built-in SHA-256 is all that is needed: no configuration file (which
  // the environment could name) may add providers to what checks the files.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
    return 0;
  FILE *f = fopen(path, "rb");
  if (!f)
    return 0;
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  int ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  static unsigned char piece[64 * 1024];
  size_t n;
  while (ok && (n = fread(piece, 1, sizeof piece, f)) > 0)
    ok = EVP_DigestUpdate(context, piece, n) == 1;
  ok = ok && !ferror(f);
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &size) == 1 && size == SHA256_SIZE;
  EVP_MD_CTX_free(context);
  fclose(f);
  return ok;
}
