#include "platform/build_signature.h"

#include <cstring>
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstdlib>

#include "platform/wide_win32.h"

namespace {

// wintrust.dll and crypt32.dll are not among the DLLs that Windows loads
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

struct Trust {
  decltype(WinVerifyTrust) *verify;
  decltype(WTHelperProvDataFromStateData) *provider_data;
  decltype(WTHelperGetProvSignerFromChain) *signer;
  decltype(WTHelperGetProvCertFromChain) *certificate;
  decltype(CryptHashPublicKeyInfo) *hash_key;
};

int find_trust(HMODULE wintrust, HMODULE crypt32, Trust *t) {
  return wintrust && crypt32 && find(wintrust, "WinVerifyTrust", &t->verify) &&
         find(wintrust, "WTHelperProvDataFromStateData", &t->provider_data) &&
         find(wintrust, "WTHelperGetProvSignerFromChain", &t->signer) &&
         find(wintrust, "WTHelperGetProvCertFromChain", &t->certificate) &&
         find(crypt32, "CryptHashPublicKeyInfo", &t->hash_key);
}

// The key of the certificate that signed the file, not of any certificate
// in its chain: a CA that signs for many publishers must not let them all in.
int signer_key_is_pinned(const Trust &t, HANDLE state, const unsigned char (*pins)[32], size_t count) {
  CRYPT_PROVIDER_DATA *data = t.provider_data(state);
  CRYPT_PROVIDER_SGNR *signer = data ? t.signer(data, 0, FALSE, 0) : NULL;
  CRYPT_PROVIDER_CERT *cert = signer ? t.certificate(signer, 0) : NULL;
  if (!cert || !cert->pCert || !cert->pCert->pCertInfo)
    return 0;
  BYTE hash[32];
  DWORD size = sizeof hash;
  if (!t.hash_key(0, CALG_SHA_256, 0, X509_ASN_ENCODING, &cert->pCert->pCertInfo->SubjectPublicKeyInfo, hash,
                  &size) ||
      size != sizeof hash)
    return 0;
  for (size_t i = 0; i < count; ++i)
    if (memcmp(hash, pins[i], sizeof hash) == 0)
      return 1;
  return 0;
}

int verify_signer(const Trust &t, const wchar_t *path, const unsigned char (*pins)[32], size_t count) {
  WINTRUST_FILE_INFO file;
  memset(&file, 0, sizeof file);
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path;

  WINTRUST_DATA trust;
  memset(&trust, 0, sizeof trust);
  trust.cbStruct = sizeof trust;
  // Nobody is there to answer a dialog: the update runs before the menu.
  trust.dwUIChoice = WTD_UI_NONE;
  // A revocation check would reach out to the CA's servers at every start.
  trust.fdwRevocationChecks = WTD_REVOKE_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &file;
  // Keep the verified state open long enough to read the signer from it.
  trust.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  HWND no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
  LONG status = t.verify(no_window, &action, &trust);
  int pinned = status == ERROR_SUCCESS && signer_key_is_pinned(t, trust.hWVTStateData, pins, count);

  // A failed verification may hold state as well; it is released either way.
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  t.verify(no_window, &action, &trust);
  return pinned;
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

int build_is_signed_by(const char *path, const unsigned char (*pins)[32], size_t count) {
  wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
  if (!wide)
    return 0;
  HMODULE wintrust = load_system_library(L"wintrust.dll");
  HMODULE crypt32 = load_system_library(L"crypt32.dll");
  Trust t;
  int pinned = find_trust(wintrust, crypt32, &t) && verify_signer(t, wide, pins, count);
  if (crypt32)
    FreeLibrary(crypt32);
  if (wintrust)
    FreeLibrary(wintrust);
  free(wide);
  return pinned;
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
