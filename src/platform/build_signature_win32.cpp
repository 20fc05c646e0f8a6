#include "platform/build_signature.h"

#include <cstring>
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

namespace {

// crypt32.dll and bcrypt.dll are not among the DLLs that Windows loads
// from its own folder alone: imported, or loaded by name, a file of that
// name beside the program (a Downloads folder) would run in it. So they are
// loaded from system32 only, and nothing imports them.
HMODULE load_system_library(const wchar_t *name) {
  return LoadLibraryExW(name, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

template <typename Function>
int find(HMODULE library, const char *name, Function **out) {
  // Through the generic function type, which GCC lets cast to any other.
  typedef void (*Generic)(void);
  *out = reinterpret_cast<Function *>(reinterpret_cast<Generic>(GetProcAddress(library, name)));
  return *out != nullptr;
}

struct Crypto {
  decltype(CryptDecodeObjectEx) *decode;
  decltype(CryptImportPublicKeyInfoEx2) *import_key;
  decltype(BCryptVerifySignature) *verify;
  decltype(BCryptDestroyKey) *destroy_key;
};

int find_crypto(HMODULE crypt32, HMODULE bcrypt, Crypto *c) {
  return crypt32 && bcrypt && find(crypt32, "CryptDecodeObjectEx", &c->decode) &&
         find(crypt32, "CryptImportPublicKeyInfoEx2", &c->import_key) &&
         find(bcrypt, "BCryptVerifySignature", &c->verify) && find(bcrypt, "BCryptDestroyKey", &c->destroy_key);
}

int verify_with(const Crypto &c, const unsigned char *key_info, DWORD key_info_size, const unsigned char digest[SHA256_SIZE],
                const unsigned char *signature, DWORD signature_size) {
  CERT_PUBLIC_KEY_INFO *info = NULL;
  DWORD info_size = 0;
  if (!c.decode(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, key_info, key_info_size, CRYPT_DECODE_ALLOC_FLAG, NULL,
                &info, &info_size))
    return 0;
  int ok = 0;
  BCRYPT_KEY_HANDLE key = NULL;
  // Nothing but an RSA key: the padding below means nothing to another.
  if (info->Algorithm.pszObjId && strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) == 0 &&
      c.import_key(X509_ASN_ENCODING, info, 0, NULL, &key)) {
    BCRYPT_PKCS1_PADDING_INFO padding = {BCRYPT_SHA256_ALGORITHM};
    ok = BCRYPT_SUCCESS(c.verify(key, &padding, const_cast<PUCHAR>(digest), SHA256_SIZE, const_cast<PUCHAR>(signature),
                                 signature_size, BCRYPT_PAD_PKCS1));
    c.destroy_key(key);
  }
  LocalFree(info);
  return ok;
}

}  // namespace

int signature_verifies(const unsigned char *key_info, size_t key_info_size, const unsigned char digest[SHA256_SIZE],
                       const unsigned char *signature, size_t signature_size) {
  if (key_info_size > MAXDWORD || signature_size > MAXDWORD)
    return 0;
  HMODULE crypt32 = load_system_library(L"crypt32.dll");
  HMODULE bcrypt = load_system_library(L"bcrypt.dll");
  Crypto c;
  int ok = find_crypto(crypt32, bcrypt, &c) &&
           verify_with(c, key_info, static_cast<DWORD>(key_info_size), digest, signature,
                       static_cast<DWORD>(signature_size));
  if (bcrypt)
    FreeLibrary(bcrypt);
  if (crypt32)
    FreeLibrary(crypt32);
  return ok;
}
