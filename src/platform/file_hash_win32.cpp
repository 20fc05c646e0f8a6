/*
 * Computes a file's SHA-256 through CNG functions looked up at run time in a bcrypt.dll loaded
 * from the system folder alone. file_sha256 loads the library, fills the cng table with its six
 * entry points, opens the path (converted to UTF-16, waiting out a scanner's hold) as a C stream
 * and hands it to hash_stream, which feeds the hash in 64 KiB pieces. The library is freed
 * afterwards, whether or not hashing succeeded.
 */
#include "platform/file_hash.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "platform/files_win32.h"
#include "platform/wide_win32.h"

namespace {

// bcrypt.dll is no KnownDLL: a static import would take one planted beside
// the program, so it is loaded from the system folder alone, by name.
typedef NTSTATUS(WINAPI *open_provider_fn)(BCRYPT_ALG_HANDLE *, LPCWSTR, LPCWSTR, ULONG);
typedef NTSTATUS(WINAPI *close_provider_fn)(BCRYPT_ALG_HANDLE, ULONG);
typedef NTSTATUS(WINAPI *create_hash_fn)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE *, PUCHAR, ULONG,
                                         PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *hash_data_fn)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *finish_hash_fn)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *destroy_hash_fn)(BCRYPT_HASH_HANDLE);

struct cng {
  open_provider_fn open_provider;
  close_provider_fn close_provider;
  create_hash_fn create_hash;
  hash_data_fn hash_data;
  finish_hash_fn finish_hash;
  destroy_hash_fn destroy_hash;
};

// The address passes through void * on its way to the pointer type; the result is 1 only when the
// name was found.
template <typename T> int take(HMODULE module, const char *name, T *out) {
  *out = reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddress(module, name)));
  return *out != nullptr;
}

// Stops at the first name not found, leaving the later fields unset, so nothing in `c` may be
// called unless this returned 1.
int load_cng(HMODULE module, cng *c) {
  return take(module, "BCryptOpenAlgorithmProvider", &c->open_provider) &&
         take(module, "BCryptCloseAlgorithmProvider", &c->close_provider) &&
         take(module, "BCryptCreateHash", &c->create_hash) &&
         take(module, "BCryptHashData", &c->hash_data) &&
         take(module, "BCryptFinishHash", &c->finish_hash) &&
         take(module, "BCryptDestroyHash", &c->destroy_hash);
}

int hash_stream(const cng &c, FILE *f, unsigned char digest[SHA256_SIZE]) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(c.open_provider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  int ok = BCRYPT_SUCCESS(c.create_hash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  // One buffer shared by every call, kept off the stack.
  static unsigned char piece[64 * 1024];
  size_t n;
  while (ok && (n = fread(piece, 1, sizeof piece, f)) > 0)
    ok = BCRYPT_SUCCESS(c.hash_data(hash, piece, static_cast<ULONG>(n), 0));
  // A read error fails the hash even after data was fed.
  ok = ok && !ferror(f) && BCRYPT_SUCCESS(c.finish_hash(hash, digest, SHA256_SIZE, 0));
  // Null when create_hash failed; the provider, opened by then, is closed in every case.
  if (hash)
    c.destroy_hash(hash);
  c.close_provider(algorithm, 0);
  return ok;
}

}  // namespace

int file_sha256(const char *path, unsigned char digest[SHA256_SIZE]) {
  HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module)
    return 0;
  cng c;
  int ok = 0;
  if (load_cng(module, &c)) {
    wchar_t *wide = wide_of(path, REFUSE_BAD_UTF8);
    // A fresh file that a scanner holds is waited for, as its rename is.
    HANDLE h = wide ? open_for_reading(wide, nullptr) : NULL;
    free(wide);
    // The handle passes to the descriptor and then to the stream, so fclose closes all three; each
    // failed step closes what it still owns.
    int fd = h ? _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY) : -1;
    if (h && fd < 0)
      CloseHandle(h);
    FILE *f = fd >= 0 ? _fdopen(fd, "rb") : nullptr;
    if (fd >= 0 && !f)
      _close(fd);
    if (f) {
      ok = hash_stream(c, f, digest);
      fclose(f);
    }
  }
  FreeLibrary(module);
  return ok;
}
