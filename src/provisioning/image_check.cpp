#include "provisioning/image_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The ELF identity of the program itself: an offered build of another kind
// could not be started in its place.
const unsigned char OWN_ELF_CLASS = sizeof(void *) == 8 ? 2 : 1;
const unsigned char OWN_ELF_DATA = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 2 : 1;
#if defined(__x86_64__)
const unsigned OWN_ELF_MACHINE = 62;
#elif defined(__aarch64__)
const unsigned OWN_ELF_MACHINE = 183;
#elif defined(__i386__)
const unsigned OWN_ELF_MACHINE = 3;
#elif defined(__arm__)
const unsigned OWN_ELF_MACHINE = 40;
#elif defined(__riscv)
const unsigned OWN_ELF_MACHINE = 243;
#elif defined(__powerpc64__)
const unsigned OWN_ELF_MACHINE = 21;
#else
#error "the ELF machine number of this processor is not known here"
#endif

const uint16_t ELF_TYPE_EXECUTABLE = 2;
const uint16_t ELF_TYPE_SHARED = 3;  // position-independent executables
const uint32_t ELF_SEGMENT_LOAD = 1;

const uint16_t PE_MACHINE_X86_64 = 0x8664;
const uint16_t PE_OPTIONAL_MAGIC_64 = 0x20b;
const uint16_t PE_EXECUTABLE_IMAGE = 0x0002;
const uint16_t PE_DLL = 0x2000;
// The fields of a PE32+ optional header before its data directories.
const uint64_t PE_OPTIONAL_FIXED_SIZE = 112;
const uint64_t PE_SECTION_HEADER_SIZE = 40;

// Every offset below may come from the network, so it is checked against
// the file's size before anything is read there, in 64 bits so that no sum
// of 32-bit fields wraps.
int inside(uint64_t offset, uint64_t length, size_t size) {
  return offset <= size && length <= size - offset;
}

uint64_t read_le(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

uint64_t read_be(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = (v << 8) | p[i];
  return v;
}

// A program, or with `library` a DLL, that nothing is missing from.
int is_complete_pe(const unsigned char *data, size_t size, int library) {
  if (size < 64 || data[0] != 'M' || data[1] != 'Z')
    return 0;
  uint64_t pe = read_le(data + 0x3c, 4);
  if (!inside(pe, 4 + 20, size) || memcmp(data + pe, "PE\0\0", 4) != 0)
    return 0;
  const unsigned char *file_header = data + pe + 4;
  uint64_t sections = read_le(file_header + 2, 2);
  uint64_t optional_size = read_le(file_header + 16, 2);
  uint64_t characteristics = read_le(file_header + 18, 2);
  if (read_le(file_header, 2) != PE_MACHINE_X86_64 || !(characteristics & PE_EXECUTABLE_IMAGE) ||
      !(characteristics & PE_DLL) != !library)
    return 0;

  uint64_t optional = pe + 4 + 20;
  if (optional_size < PE_OPTIONAL_FIXED_SIZE || !inside(optional, optional_size, size) ||
      read_le(data + optional, 2) != PE_OPTIONAL_MAGIC_64)
    return 0;
  uint64_t headers_size = read_le(data + optional + 60, 4);
  uint64_t table = optional + optional_size;
  if (!inside(0, headers_size, size) || !inside(table, sections * PE_SECTION_HEADER_SIZE, size))
    return 0;
  for (uint64_t i = 0; i < sections; ++i) {
    const unsigned char *section = data + table + i * PE_SECTION_HEADER_SIZE;
    uint64_t raw_size = read_le(section + 16, 4);
    uint64_t raw_offset = read_le(section + 20, 4);
    // A section of only uninitialised data has no bytes in the file.
    if (raw_size != 0 && !inside(raw_offset, raw_size, size))
      return 0;
  }
  return 1;
}

int is_complete_elf(const unsigned char *data, size_t size) {
  if (size < 16 || memcmp(data, "\177ELF", 4) != 0 || data[4] != OWN_ELF_CLASS ||
      data[5] != OWN_ELF_DATA)
    return 0;
  int wide = OWN_ELF_CLASS == 2;
  uint64_t (*field)(const unsigned char *, int) = OWN_ELF_DATA == 2 ? read_be : read_le;
  uint64_t header_size = wide ? 64 : 52;
  if (size < header_size)
    return 0;
  uint64_t type = field(data + 16, 2);
  if ((type != ELF_TYPE_EXECUTABLE && type != ELF_TYPE_SHARED) || field(data + 18, 2) != OWN_ELF_MACHINE)
    return 0;

  uint64_t table = wide ? field(data + 32, 8) : field(data + 28, 4);
  uint64_t entry_size = field(data + (wide ? 54 : 42), 2);
  uint64_t entries = field(data + (wide ? 56 : 44), 2);
  if (entry_size != (wide ? 56u : 32u) || entries == 0 || !inside(table, entries * entry_size, size))
    return 0;
  int loads = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    const unsigned char *entry = data + table + i * entry_size;
    if (field(entry, 4) != ELF_SEGMENT_LOAD)
      continue;
    uint64_t offset = wide ? field(entry + 8, 8) : field(entry + 4, 4);
    uint64_t file_size = wide ? field(entry + 32, 8) : field(entry + 16, 4);
    if (!inside(offset, file_size, size))
      return 0;
    ++loads;
  }
  return loads > 0;
}

// `check` over the whole file at `path`; 0 when it cannot be read.
int file_passes(host_kind host, const char *path,
               int (*check)(host_kind, const unsigned char *, size_t)) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return 0;
  int ok = 0;
  long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  if (size >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    size_t n = static_cast<size_t>(size);
    // One byte more, so that an empty file is no request for zero bytes.
    unsigned char *data = static_cast<unsigned char *>(malloc(n + 1));
    ok = data && fread(data, 1, n, f) == n && check(host, data, n);
    free(data);
  }
  fclose(f);
  return ok;
}

}  // namespace

int is_complete_image(host_kind host, const unsigned char *data, size_t size) {
  if (host == HOST_WINDOWS)
    return is_complete_pe(data, size, 0);
  if (size >= 2 && data[0] == '#' && data[1] == '!')
    return 1;
  return is_complete_elf(data, size);
}

int is_complete_library(host_kind host, const unsigned char *data, size_t size) {
  // A shared object has the ELF type that position-independent executables
  // have too.
  return host == HOST_WINDOWS ? is_complete_pe(data, size, 1) : is_complete_elf(data, size);
}

int file_is_complete_image(host_kind host, const char *path) {
  return file_passes(host, path, is_complete_image);
}

int file_is_complete_library(host_kind host, const char *path) {
  return file_passes(host, path, is_complete_library);
}
