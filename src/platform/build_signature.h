// The publisher's signature on a build of the program.
#pragma once

#include <cstddef>

/// 1 when the file at `path` carries a signature that the platform accepts
/// and its signer's public key hashes (SHA-256 of the DER
/// SubjectPublicKeyInfo) to one of the `count` values in `pins`; 0 otherwise.
/// Windows asks Authenticode (WinVerifyTrust). Other platforms have no
/// signature on their executables: there it is always 1.
int build_is_signed_by(const char *path, const unsigned char (*pins)[32], size_t count);

/// Reads the version that the executable at `path` carries, as four
/// numbers, most significant first. Windows reads the file version of its
/// version resource (VS_FIXEDFILEINFO), which Authenticode covers; 0 when
/// it has none. Other platforms keep no version in their executables and
/// check no signature, so no offered build counts as older there: the
/// highest version, and 1.
int read_build_version(const char *path, unsigned short version[4]);
