// A file's SHA-256, from the platform's own cryptography.
#pragma once

#include <cstddef>

enum { SHA256_SIZE = 32 };

/// Sets `digest` to the SHA-256 of the whole file at `path`, read in pieces.
/// 1 on success; 0 when the file cannot be read or the platform cannot hash.
int file_sha256(const char *path, unsigned char digest[SHA256_SIZE]);
