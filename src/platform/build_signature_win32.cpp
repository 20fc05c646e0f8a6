#include "platform/build_signature.h"

#include <cstring>
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdlib>

#include "platform/wide_win32.h"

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

int verify_with(const Crypto &c, const unsigned char *key_info, DWORD key_info_size, const unsigned char digest[32],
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
    ok = BCRYPT_SUCCESS(c.verify(key, &padding, const_cast<PUCHAR>(digest), 32, const_cast<PUCHAR>(signature),
                                 signature_size, BCRYPT_PAD_PKCS1));
    c.destroy_key(key);
  }
  LocalFree(info);
  return ok;
}

// The full path of `path` in UTF-16: a name without a folder would be looked
// for along the library search path when loaded as a data file.
int full_wide_path(const char *path, wchar_t *out, DWORD room) {
  wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
  DWORD n = wide ? GetFullPathNameW(wide, room, out, NULL) : 0;
  free(wide);
  return n > 0 && n < room;
}

const DWORD FIXED_INFO_SIGNATURE = 0xFEEF04BD;

// VS_VERSIONINFO: three WORDs (length, value length, type), the key
// "VS_VERSION_INFO" with its zero, padding to 32 bits, then the value,
// a VS_FIXEDFILEINFO.
int fixed_file_version(const unsigned char *data, DWORD size, unsigned short version[4]) {
  static const wchar_t KEY[] = L"VS_VERSION_INFO";
  const DWORD key_at = 6;
  const DWORD value_at = (key_at + sizeof KEY + 3) & ~3u;
  if (size < value_at + sizeof(VS_FIXEDFILEINFO))
    return 0;
  WORD value_length;
  memcpy(&value_length, data + 2, sizeof value_length);
  if (value_length < sizeof(VS_FIXEDFILEINFO) || memcmp(data + key_at, KEY, sizeof KEY) != 0)
    return 0;
  VS_FIXEDFILEINFO info;
  memcpy(&info, data + value_at, sizeof info);
  if (info.dwSignature != FIXED_INFO_SIGNATURE)
    return 0;
  version[0] = HIWORD(info.dwFileVersionMS);
  version[1] = LOWORD(info.dwFileVersionMS);
  version[2] = HIWORD(info.dwFileVersionLS);
  version[3] = LOWORD(info.dwFileVersionLS);
  return 1;
}

}  // namespace

int signature_verifies(const unsigned char *key_info, size_t key_info_size, const unsigned char digest[32],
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

int read_build_version(const char *path, unsigned short version[4]) {
  static wchar_t full[PATH_ROOM];
  if (!full_wide_path(path, full, PATH_ROOM))
    return 0;
  // Mapped as data: nothing of the file runs, and no DLL it imports is
  // loaded. Read here rather than through version.dll, which is not among
  // the DLLs Windows loads from its own folder alone.
  HMODULE file = LoadLibraryExW(full, NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!file)
    return 0;
  int found = 0;
  HRSRC info = FindResourceW(file, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16) /* RT_VERSION */);
  HGLOBAL loaded = info ? LoadResource(file, info) : NULL;
  const void *data = loaded ? LockResource(loaded) : NULL;
  if (data)
    found = fixed_file_version(static_cast<const unsigned char *>(data), SizeofResource(file, info), version);
  FreeLibrary(file);
  return found;
}
