// A Windows build's layout and version, read from the file's bytes alone
// (no system call), by the program, the maker's tools and the fuzzers
// alike: one reader of what a PE image is and where its parts lie.
#pragma once

#include <cstddef>

/// What a PE image's headers say: its kind, and where the parts lie that
/// its Authenticode digest leaves out, its sections and its resources, as
/// offsets into the file.
struct pe_layout {
  unsigned machine;                       // IMAGE_FILE_HEADER.Machine
  unsigned characteristics;               // IMAGE_FILE_HEADER.Characteristics
  unsigned optional_magic;                // 0x20b for PE32+, 0x10b for PE32
  unsigned long long headers_size;        // SizeOfHeaders
  unsigned long long checksum_at;         // the 4 bytes of the checksum field
  int has_security_entry;                 // 0: the header has no security directory entry
  unsigned long long directory_entry_at;  // the 8 bytes of the security directory entry
  unsigned long long table_at;            // the certificate table, as the entry says
  unsigned long long table_size;          // 0: no table
  unsigned long long contents_end;        // the end of the headers and of every section's raw data
  unsigned long long sections_at;         // the section table
  unsigned long long section_count;
  unsigned long long resources_rva;       // the resource directory, as the image maps it
  unsigned long long resources_size;
};

/// Reads the layout of the PE image (PE32 or PE32+) in the `size` bytes at
/// `data`; 0 when they are no PE image whose headers and section table lie
/// inside them. Each offset it gives is the headers' word: whether what
/// lies there is inside the file is the caller's to check
/// (contents_end <= size, for one).
int read_pe_layout(const unsigned char *data, size_t size, pe_layout *out);

/// Reads the file version of the PE image in the `size` bytes at `data`
/// as Windows reads it for the program: the version resource (RT_VERSION)
/// of id 1, in its one language, a VS_VERSIONINFO whose value is a
/// VS_FIXEDFILEINFO with its signature; four numbers, most significant
/// first. 0 when there is none that reads so.
int read_pe_file_version(const unsigned char *data, size_t size, unsigned short version[4]);

/// The whole file at `path`, in memory that the caller frees; null when it
/// cannot be read.
unsigned char *read_build_file(const char *path, size_t *size);
