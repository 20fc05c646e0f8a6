// The one edge between the program's UTF-8 and Windows' UTF-16. Paths stay
// in UTF-16 from the system to the system: the ANSI code page would turn
// every character it lacks into "?". The core keeps them in UTF-8, which
// holds every valid UTF-16 path and gives it back unchanged. For the
// platform layer's Win32 files.
#pragma once

#include <cstddef>

/// What a conversion makes of bytes that are no UTF-8.
enum bad_utf8 {
  /// The conversion fails: for a path, which must name exactly its file.
  REFUSE_BAD_UTF8,
  /// They become U+FFFD: for text that is only shown.
  REPLACE_BAD_UTF8,
};

/// The one size of a buffer that the system writes a path into: the longest
/// path Windows can give, with its terminating zero.
enum { PATH_ROOM = 32768 };

/// Room for PATH_ROOM wide characters, from malloc, that the caller frees:
/// too large for the stack, and a buffer of the caller's own keeps every
/// call reentrant. Null when there is no memory.
wchar_t *new_path_buffer(void);

/// `text` in UTF-16, in memory from malloc that the caller frees, with room
/// for `spare` more characters after its terminating zero; *length (when
/// given) is its length without that zero. Null when it cannot be converted.
wchar_t *wide_of(const char *text, bad_utf8 policy, size_t spare = 0, size_t *length = nullptr);

/// `wide` in UTF-8 into `buf` of `size` bytes. 0 when it does not fit, or
/// holds a lone surrogate, which has no UTF-8 form: it is refused rather
/// than changed.
int utf8_of(const wchar_t *wide, char *buf, size_t size);
