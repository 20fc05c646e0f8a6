// Which publishers' builds the self-update takes.
#pragma once

#include <cstddef>

/// 1 when the four-part version `offered` (as Windows keeps a file's
/// version) is strictly greater than `now`, a version "YYYY.MM.DD", which
/// counts as YYYY.M.D.0. 0 otherwise, and when `now` is not of that form.
int version_is_newer(const unsigned short offered[4], const char *now);

/// 1 when the offered build, the `size` bytes at `data` (the whole file, as
/// read once), may be handed over as far as its publisher goes: always when
/// this program pins no signer; otherwise only when its Authenticode
/// signature holds by the pins alone (check_build_signature; only Windows
/// builds carry one), and the version it states (read_pe_file_version),
/// which the signature covers, is newer than VERSION_NOW, so that a server
/// cannot take users back to an old build that the publisher once signed.
int offered_build_may_replace_this_one(const unsigned char *data, size_t size);
