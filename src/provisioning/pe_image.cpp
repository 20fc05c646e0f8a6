/*
 * Reads a PE image's layout and file version straight from its bytes, and loads a whole file for
 * those readers. read_pe_layout checks the DOS, PE and optional headers and records offsets into a
 * pe_layout. read_pe_file_version builds on that layout: offset_of_rva maps the resource directory
 * to file bytes, resource_entry walks its type, name and language levels, and fixed_file_version
 * reads the VS_FIXEDFILEINFO at the end.
 */
#include "provisioning/pe_image.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace {

const uint16_t PE_OPTIONAL_MAGIC_32 = 0x10b;
const uint16_t PE_OPTIONAL_MAGIC_64 = 0x20b;
const uint64_t PE_SECTION_HEADER_SIZE = 40;
const uint64_t RESOURCE_DIRECTORY = 2;
const uint64_t SECURITY_DIRECTORY = 4;

// Little-endian: starts at the last byte and shifts each earlier one in below it, so the bytes
// 0x0b 0x02 read as 0x20b.
uint64_t read_le(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// Checks the length against size - offset only after offset <= size, so the subtraction cannot
// wrap: offset 10, length 5, size 12 gives 5 <= 2, which fails.
int inside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

int read_pe_layout(const unsigned char *data, size_t size, pe_layout *out) {
  // 64 bytes reach past the 4-byte PE header offset stored at 0x3c.
  if (size < 64 || data[0] != 'M' || data[1] != 'Z')
    return 0;
  uint64_t pe = read_le(data + 0x3c, 4);
  // 24 bytes: the 4-byte signature and the 20-byte file header that the reads below use.
  if (!inside(pe, 24, size) || memcmp(data + pe, "PE\0\0", 4) != 0)
    return 0;
  uint64_t sections = read_le(data + pe + 6, 2);
  uint64_t optional_size = read_le(data + pe + 20, 2);
  uint64_t optional = pe + 24;
  if (!inside(optional, optional_size, size) || optional_size < 2)
    return 0;
  uint64_t magic = read_le(data + optional, 2);
  // The fields before the data directories, and where their count is.
  uint64_t fixed = magic == PE_OPTIONAL_MAGIC_64 ? 112 : magic == PE_OPTIONAL_MAGIC_32 ? 96 : 0;
  // PE32+ has 16 more bytes of fixed fields, so only the two known magics give a usable layout.
  if (fixed == 0 || optional_size < fixed)
    return 0;
  uint64_t directories = read_le(data + optional + fixed - 4, 4);
  // A directory is there when the count names it and the header holds it.
  auto has_directory = [&](uint64_t index) {
    // Each directory entry is 8 bytes (RVA, then size); entry 4 must end within optional_size, not
    // just within the file.
    return directories > index && optional + fixed + index * 8 + 8 <= optional + optional_size;
  };
  out->machine = static_cast<unsigned>(read_le(data + pe + 4, 2));
  out->characteristics = static_cast<unsigned>(read_le(data + pe + 22, 2));
  out->optional_magic = static_cast<unsigned>(magic);
  // The checksum field is at offset 64 in both PE32 and PE32+.
  out->checksum_at = optional + 64;
  uint64_t entry = optional + fixed + SECURITY_DIRECTORY * 8;
  out->has_security_entry = has_directory(SECURITY_DIRECTORY);
  out->directory_entry_at = out->has_security_entry ? entry : 0;
  out->table_at = out->has_security_entry ? read_le(data + entry, 4) : 0;
  out->table_size = out->has_security_entry ? read_le(data + entry + 4, 4) : 0;
  uint64_t resources = optional + fixed + RESOURCE_DIRECTORY * 8;
  out->resources_rva = has_directory(RESOURCE_DIRECTORY) ? read_le(data + resources, 4) : 0;
  out->resources_size = has_directory(RESOURCE_DIRECTORY) ? read_le(data + resources + 4, 4) : 0;
  out->headers_size = read_le(data + optional + 60, 4);
  // Grows below to the furthest section end, so contents_end is never below SizeOfHeaders.
  out->contents_end = out->headers_size;
  uint64_t table = optional + optional_size;
  // At most 65535 sections of 40 bytes, so the product cannot overflow.
  if (!inside(table, sections * PE_SECTION_HEADER_SIZE, size))
    return 0;
  out->sections_at = table;
  out->section_count = sections;
  for (uint64_t i = 0; i < sections; ++i) {
    const unsigned char *section = data + table + i * PE_SECTION_HEADER_SIZE;
    // End of raw data is PointerToRawData plus SizeOfRawData: 0x400 plus 0x200 gives 0x600. A
    // section with no raw data is skipped.
    uint64_t raw_end = read_le(section + 20, 4) + read_le(section + 16, 4);
    if (read_le(section + 16, 4) != 0 && raw_end > out->contents_end)
      out->contents_end = raw_end;
  }
  return 1;
}

namespace {

const uint64_t RT_VERSION = 16;
const uint64_t VS_VERSION_INFO_ID = 1;
const uint64_t RESOURCE_DIRECTORY_HEADER = 16;
const uint64_t RESOURCE_ENTRY = 8;
const uint64_t RESOURCE_DATA_ENTRY = 16;
const uint64_t RESOURCE_SUBDIRECTORY = 0x80000000u;
const uint64_t FIXED_FILE_INFO_SIZE = 52;
const uint64_t FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BDu;

// The file offset of the `length` bytes that the image maps at `rva`, when
// the raw data of one section holds them all.
int offset_of_rva(const unsigned char *data, uint64_t size, const pe_layout &pe, uint64_t rva, uint64_t length,
                  uint64_t *offset) {
  for (uint64_t i = 0; i < pe.section_count; ++i) {
    const unsigned char *section = data + pe.sections_at + i * PE_SECTION_HEADER_SIZE;
    uint64_t virtual_size = read_le(section + 8, 4), virtual_at = read_le(section + 12, 4);
    uint64_t raw_size = read_le(section + 16, 4), raw_at = read_le(section + 20, 4);
    // Past its raw data a section maps zeros, which are no file's bytes.
    uint64_t mapped = virtual_size != 0 && virtual_size < raw_size ? virtual_size : raw_size;
    // rva >= virtual_at comes first so that rva - virtual_at cannot wrap; the first section that
    // holds the whole range wins.
    if (rva >= virtual_at && inside(rva - virtual_at, length, mapped) && inside(raw_at, mapped, size)) {
      *offset = raw_at + (rva - virtual_at);
      return 1;
    }
  }
  return 0;
}

// The target of the entry for `id` in the resource directory at `at` (an
// offset into the `n` bytes of the resources at `res`), a subdirectory or,
// at the last level, a data entry. With `only`, the directory must hold
// that one entry and no other.
int resource_entry(const unsigned char *res, uint64_t n, uint64_t at, uint64_t id, int subdirectory, int only,
                   uint64_t *target) {
  // `at` is relative to the start of the resources, as every offset inside the tree is.
  if (!inside(at, RESOURCE_DIRECTORY_HEADER, n))
    return 0;
  uint64_t named = read_le(res + at + 12, 2), ids = read_le(res + at + 14, 2);
  uint64_t entries = at + RESOURCE_DIRECTORY_HEADER;
  if (!inside(entries, (named + ids) * RESOURCE_ENTRY, n) || (only && named + ids != 1))
    return 0;
  // Named entries come before id entries, so starting at `named` skips them; a directory whose
  // only entry is named yields 0 even with `only`.
  for (uint64_t i = named; i < named + ids; ++i) {
    const unsigned char *entry = res + entries + i * RESOURCE_ENTRY;
    uint64_t to = read_le(entry + 4, 4);
    if (!only && read_le(entry, 4) != id)
      continue;
    // The high bit marks a subdirectory; an entry whose kind differs from the level's expected
    // kind ends the search with 0.
    if (!(to & RESOURCE_SUBDIRECTORY) != !subdirectory)
      return 0;
    *target = to & ~RESOURCE_SUBDIRECTORY;
    return 1;
  }
  return 0;
}

// VS_VERSIONINFO: three WORDs (length, value length, type), the key
// "VS_VERSION_INFO" in UTF-16 with its zero, padding to 32 bits, then its
// value, a VS_FIXEDFILEINFO.
int fixed_file_version(const unsigned char *info, uint64_t n, unsigned short version[4]) {
  static const char KEY[] = "VS_VERSION_INFO";
  const uint64_t key_at = 6;
  // The key is 16 UTF-16 characters with its zero, 32 bytes from offset 6, ending at 38; rounding
  // up to 4 gives 40.
  const uint64_t value_at = (key_at + 2 * sizeof KEY + 3) & ~static_cast<uint64_t>(3);
  if (n < value_at + FIXED_FILE_INFO_SIZE)
    return 0;
  uint64_t length = read_le(info, 2), value_length = read_le(info + 2, 2);
  if (length < value_at + FIXED_FILE_INFO_SIZE || length > n || value_length < FIXED_FILE_INFO_SIZE)
    return 0;
  for (uint64_t i = 0; i < sizeof KEY; ++i)
    if (read_le(info + key_at + 2 * i, 2) != static_cast<unsigned char>(KEY[i]))
      return 0;
  const unsigned char *fixed = info + value_at;
  if (read_le(fixed, 4) != FIXED_FILE_INFO_SIGNATURE)
    return 0;
  // The file version's high and low DWORDs, at offsets 8 and 12 of VS_FIXEDFILEINFO.
  uint64_t high = read_le(fixed + 8, 4), low = read_le(fixed + 12, 4);
  version[0] = static_cast<unsigned short>(high >> 16);
  version[1] = static_cast<unsigned short>(high & 0xffff);
  version[2] = static_cast<unsigned short>(low >> 16);
  version[3] = static_cast<unsigned short>(low & 0xffff);
  return 1;
}

}  // namespace

int read_pe_file_version(const unsigned char *data, size_t size, unsigned short version[4]) {
  pe_layout pe;
  uint64_t resources, type, name, language, info;
  if (!read_pe_layout(data, size, &pe) || pe.resources_size == 0 ||
      !offset_of_rva(data, size, pe, pe.resources_rva, pe.resources_size, &resources))
    return 0;
  const unsigned char *res = data + resources;
  uint64_t n = pe.resources_size;
  // Three levels, type then name then language; only the last one may hold just one entry, of any
  // id.
  if (!resource_entry(res, n, 0, RT_VERSION, 1, 0, &type) ||
      !resource_entry(res, n, type, VS_VERSION_INFO_ID, 1, 0, &name) ||
      !resource_entry(res, n, name, 0, 0, 1, &language) || !inside(language, RESOURCE_DATA_ENTRY, n))
    return 0;
  // A data entry holds an image RVA and a size, so it is mapped through the sections again, not
  // through `res`.
  uint64_t info_rva = read_le(res + language, 4), info_size = read_le(res + language + 4, 4);
  return offset_of_rva(data, size, pe, info_rva, info_size, &info) &&
         fixed_file_version(data + info, info_size, version);
}

unsigned char *read_build_file(const char *path, size_t *size) {
  FILE *f = open_file(path, "rb");
  if (!f)
    return nullptr;
  // The size comes from seeking to the end; -1 when either call fails.
  long n = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  // One byte is allocated for an empty file, so it still yields a non-null buffer.
  unsigned char *data = n >= 0 && fseek(f, 0, SEEK_SET) == 0 ? static_cast<unsigned char *>(malloc(n > 0 ? n : 1))
                                                             : nullptr;
  // A short read counts as failure, and the buffer is freed.
  if (data && fread(data, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
    free(data);
    data = nullptr;
  }
  fclose(f);
  *size = static_cast<size_t>(n);
  return data;
}
