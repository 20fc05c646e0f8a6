#include "platform/build_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

int signature_verifies(const unsigned char *key_info, size_t key_info_size, const unsigned char digest[SHA256_SIZE],
                       const unsigned char *signature, size_t signature_size) {
  // The built-in algorithms only: no configuration file, which the
  // environment could name, may add a provider to what judges a signature.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
    return 0;
  const unsigned char *p = key_info;
  EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(key_info_size));
  // The whole of the bytes, and nothing but an RSA key.
  int ok = key && p == key_info + key_info_size && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  EVP_PKEY_CTX *context = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  ok = context && EVP_PKEY_verify_init(context) == 1 &&
       EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
       EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
       EVP_PKEY_verify(context, signature, signature_size, digest, SHA256_SIZE) == 1;
  EVP_PKEY_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}
