#include "platform/build_signature.h"

#include <cstring>
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

namespace {

// The key of the certificate that signed the file, not of any certificate
// in its chain: a CA that signs for many publishers must not let them all in.
int signer_key_is_pinned(HANDLE state, const unsigned char (*pins)[32], size_t count) {
  CRYPT_PROVIDER_DATA *data = WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR *signer = data ? WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : NULL;
  CRYPT_PROVIDER_CERT *cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : NULL;
  if (!cert || !cert->pCert || !cert->pCert->pCertInfo)
    return 0;
  BYTE hash[32];
  DWORD size = sizeof hash;
  if (!CryptHashPublicKeyInfo(0, CALG_SHA_256, 0, X509_ASN_ENCODING,
                              &cert->pCert->pCertInfo->SubjectPublicKeyInfo, hash, &size) ||
      size != sizeof hash)
    return 0;
  for (size_t i = 0; i < count; ++i)
    if (memcmp(hash, pins[i], sizeof hash) == 0)
      return 1;
  return 0;
}

}  // namespace

int build_is_signed_by(const char *path, const unsigned char (*pins)[32], size_t count) {
  wchar_t wide[MAX_PATH];
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_PATH) == 0)
    return 0;

  WINTRUST_FILE_INFO file;
  memset(&file, 0, sizeof file);
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide;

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
  LONG status = WinVerifyTrust(no_window, &action, &trust);
  int pinned = status == ERROR_SUCCESS && signer_key_is_pinned(trust.hWVTStateData, pins, count);

  // A failed verification may hold state as well; it is released either way.
  trust.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(no_window, &action, &trust);
  return pinned;
}
