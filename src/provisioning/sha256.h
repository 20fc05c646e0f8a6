// The program's one SHA-256: over bytes in memory, fed in pieces (the check
// of an offered build hashes parts of a file and parts of its signature),
// and over a file's bytes read through the platform. It trusts no system
// library, so it is fuzzed and run under the sanitizers with the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/build_signature.h"  // SHA256_SIZE

struct sha256_state {
  uint32_t h[8];
  uint64_t length;
  unsigned char block[64];
  size_t used;
};

void sha256_begin(sha256_state *s);
void sha256_add(sha256_state *s, const unsigned char *data, size_t size);
void sha256_end(sha256_state *s, unsigned char digest[SHA256_SIZE]);

/// The SHA-256 of the `size` bytes at `data`.
void sha256_of(const unsigned char *data, size_t size, unsigned char digest[SHA256_SIZE]);

/// Sets `digest` to the SHA-256 of the whole file at `path`, read in pieces
/// once another program (a scanner) lets it be read. 1 on success; 0 when
/// the file cannot be read.
int file_sha256(const char *path, unsigned char digest[SHA256_SIZE]);
