#include "provisioning/image_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "provisioning/pe_image.h"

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

// The bytes of an image: a whole file in memory, or a file read in pieces
// (an ELF program may be large, and only its headers and tables are looked
// at; a PE image is read whole, by the reader the signature check uses).
struct image_source {
  const unsigned char *data;
  FILE *file;
  uint64_t size;
};

// Every offset below may come from the network, so it is checked against
// the file's size before anything is read there, in 64 bits so that no sum
// of 32-bit fields wraps.
int inside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Copies the `n` bytes at `offset` into `buf`; 0 when they are not all there.
int read_at(const image_source *src, uint64_t offset, unsigned char *buf, size_t n) {
  if (!inside(offset, n, src->size))
    return 0;
  if (src->data) {
    memcpy(buf, src->data + offset, n);
    return 1;
  }
  // The size was taken with ftell, so every offset inside it fits a long.
  return fseek(src->file, static_cast<long>(offset), SEEK_SET) == 0 &&
         fread(buf, 1, n, src->file) == n;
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

// A program, or with `library` a DLL, that nothing is missing from: its
// headers as the one reader of PE images reads them, and every section's
// raw data inside the file.
int is_complete_pe(const image_source *src, int library) {
  unsigned char *copy = nullptr;
  const unsigned char *data = src->data;
  if (!data) {
    copy = static_cast<unsigned char *>(malloc(src->size > 0 ? src->size : 1));
    if (!copy || !read_at(src, 0, copy, src->size)) {
      free(copy);
      return 0;
    }
    data = copy;
  }
  pe_layout pe;
  int whole = read_pe_layout(data, src->size, &pe) && pe.machine == PE_MACHINE_X86_64 &&
              (pe.characteristics & PE_EXECUTABLE_IMAGE) && !(pe.characteristics & PE_DLL) == !library &&
              pe.optional_magic == PE_OPTIONAL_MAGIC_64 && pe.contents_end <= src->size;
  free(copy);
  return whole;
}

int is_complete_elf(const image_source *src) {
  // The identity and, for either class, the whole file header.
  unsigned char header[64];
  if (!read_at(src, 0, header, 16) || memcmp(header, "\177ELF", 4) != 0 ||
      header[4] != OWN_ELF_CLASS || header[5] != OWN_ELF_DATA)
    return 0;
  int wide = OWN_ELF_CLASS == 2;
  uint64_t (*field)(const unsigned char *, int) = OWN_ELF_DATA == 2 ? read_be : read_le;
  size_t header_size = wide ? 64 : 52;
  if (!read_at(src, 0, header, header_size))
    return 0;
  uint64_t type = field(header + 16, 2);
  if ((type != ELF_TYPE_EXECUTABLE && type != ELF_TYPE_SHARED) || field(header + 18, 2) != OWN_ELF_MACHINE)
    return 0;

  uint64_t table = wide ? field(header + 32, 8) : field(header + 28, 4);
  uint64_t entry_size = field(header + (wide ? 54 : 42), 2);
  uint64_t entries = field(header + (wide ? 56 : 44), 2);
  if (entry_size != (wide ? 56u : 32u) || entries == 0 || !inside(table, entries * entry_size, src->size))
    return 0;
  int loads = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    unsigned char entry[56];
    if (!read_at(src, table + i * entry_size, entry, static_cast<size_t>(entry_size)))
      return 0;
    if (field(entry, 4) != ELF_SEGMENT_LOAD)
      continue;
    uint64_t offset = wide ? field(entry + 8, 8) : field(entry + 4, 4);
    uint64_t file_size = wide ? field(entry + 32, 8) : field(entry + 16, 4);
    if (!inside(offset, file_size, src->size))
      return 0;
    ++loads;
  }
  return loads > 0;
}

int is_complete_source(host_kind host, const image_source *src) {
  if (host == HOST_WINDOWS)
    return is_complete_pe(src, 0);
  unsigned char start[2];
  if (read_at(src, 0, start, sizeof start) && start[0] == '#' && start[1] == '!')
    return 1;
  return is_complete_elf(src);
}

int is_complete_library_source(host_kind host, const image_source *src) {
  // A shared object has the ELF type that position-independent executables
  // have too.
  return host == HOST_WINDOWS ? is_complete_pe(src, 1) : is_complete_elf(src);
}

// `check` over the file at `path`, reading only what it asks for; 0 when
// the file cannot be read.
int file_passes(host_kind host, const char *path, int (*check)(host_kind, const image_source *)) {
  FILE *f = open_file(path, "rb");
  if (!f)
    return 0;
  long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  image_source src = {nullptr, f, static_cast<uint64_t>(size)};
  int ok = size >= 0 && check(host, &src);
  fclose(f);
  return ok;
}

}  // namespace

int is_complete_image(host_kind host, const unsigned char *data, size_t size) {
  image_source src = {data, nullptr, size};
  return is_complete_source(host, &src);
}

int is_complete_library(host_kind host, const unsigned char *data, size_t size) {
  image_source src = {data, nullptr, size};
  return is_complete_library_source(host, &src);
}

int file_is_complete_image(host_kind host, const char *path) {
  return file_passes(host, path, is_complete_source);
}

int file_is_complete_library(host_kind host, const char *path) {
  return file_passes(host, path, is_complete_library_source);
}
