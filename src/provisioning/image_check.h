// Whether a downloaded build is a whole program that this platform can start.
#pragma once

#include <cstddef>

#include "platform/host.h"

/// 1 when the `size` bytes at `data`, a whole file, are an image that `host`
/// can start and that nothing is missing from. Windows: an x86-64 PE
/// executable whose headers and every section's raw data lie inside the
/// file. POSIX: an ELF executable of this program's own class, byte order
/// and machine whose program headers and loadable segments lie inside the
/// file, or a "#!" script. Reads nothing outside `data`.
int is_complete_image(host_kind host, const unsigned char *data, size_t size);

/// 1 when the `size` bytes at `data` are a whole library that programs of
/// `host` load. Windows: an x86-64 PE DLL, complete as above. POSIX: an ELF
/// shared object of this program's own kind, complete as above.
int is_complete_library(host_kind host, const unsigned char *data, size_t size);

/// is_complete_image over the file at `path`, reading only its headers and
/// tables. 0 when it cannot be read.
int file_is_complete_image(host_kind host, const char *path);

/// is_complete_library over the file at `path`, reading only its headers
/// and tables. 0 when it cannot be read.
int file_is_complete_library(host_kind host, const char *path);
