// The version an offered build states, read from its bytes as the program
// reads it: a small PE image with a version resource, whole and with each
// part that Windows' own lookup would not take.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "provisioning/authenticode.h"

namespace {

typedef std::vector<unsigned char> bytes;

void put(bytes &b, size_t at, uint64_t value, int size) {
  if (b.size() < at + size)
    b.resize(at + size);
  for (int i = 0; i < size; ++i)
    b[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Where the parts of the image below lie, for the cases to change them.
const size_t PE_AT = 0x40;
const size_t OPTIONAL_AT = PE_AT + 24;
const size_t SECTION_AT = OPTIONAL_AT + 240;
const size_t RSRC_RAW = 0x200;
const uint32_t RSRC_RVA = 0x1000;
// In the resource section: three directories of one entry each, the data
// entry, then the VS_VERSIONINFO.
const size_t TYPE_ENTRY = 16, NAME_ENTRY = 24 + 16, LANGUAGE_DIRECTORY = 48, DATA_ENTRY = 72, INFO = 88;
const size_t INFO_LENGTH = 40 + 52;

// An x86-64 executable with one section, .rsrc, holding RT_VERSION id 1 in
// one language: a VS_VERSIONINFO stating 2025.12.1.0.
bytes make_image() {
  bytes b(RSRC_RAW + 0x200, 0);
  b[0] = 'M';
  b[1] = 'Z';
  put(b, 0x3c, PE_AT, 4);
  memcpy(&b[PE_AT], "PE\0\0", 4);
  put(b, PE_AT + 4, 0x8664, 2);
  put(b, PE_AT + 6, 1, 2);     // sections
  put(b, PE_AT + 20, 240, 2);  // optional header size
  put(b, PE_AT + 22, 0x22, 2);
  put(b, OPTIONAL_AT, 0x20b, 2);
  put(b, OPTIONAL_AT + 60, RSRC_RAW, 4);        // SizeOfHeaders
  put(b, OPTIONAL_AT + 108, 16, 4);             // data directories
  put(b, OPTIONAL_AT + 112 + 2 * 8, RSRC_RVA, 4);  // the resource directory
  put(b, OPTIONAL_AT + 112 + 2 * 8 + 4, INFO + INFO_LENGTH, 4);
  memcpy(&b[SECTION_AT], ".rsrc", 5);
  put(b, SECTION_AT + 8, 0x200, 4);
  put(b, SECTION_AT + 12, RSRC_RVA, 4);
  put(b, SECTION_AT + 16, 0x200, 4);
  put(b, SECTION_AT + 20, RSRC_RAW, 4);
  const size_t r = RSRC_RAW;
  const uint32_t SUBDIRECTORY = 0x80000000u;
  put(b, r + 14, 1, 2);
  put(b, r + TYPE_ENTRY, 16, 4);  // RT_VERSION
  put(b, r + TYPE_ENTRY + 4, SUBDIRECTORY | 24, 4);
  put(b, r + 24 + 14, 1, 2);
  put(b, r + NAME_ENTRY, 1, 4);  // VS_VERSION_INFO
  put(b, r + NAME_ENTRY + 4, SUBDIRECTORY | LANGUAGE_DIRECTORY, 4);
  put(b, r + LANGUAGE_DIRECTORY + 14, 1, 2);
  put(b, r + LANGUAGE_DIRECTORY + 16, 0x0804, 4);
  put(b, r + LANGUAGE_DIRECTORY + 20, DATA_ENTRY, 4);
  put(b, r + DATA_ENTRY, RSRC_RVA + INFO, 4);
  put(b, r + DATA_ENTRY + 4, INFO_LENGTH, 4);
  put(b, r + INFO, INFO_LENGTH, 2);
  put(b, r + INFO + 2, 52, 2);
  const char key[] = "VS_VERSION_INFO";
  for (size_t i = 0; i < sizeof key; ++i)
    put(b, r + INFO + 6 + 2 * i, static_cast<unsigned char>(key[i]), 2);
  put(b, r + INFO + 40, 0xFEEF04BDu, 4);
  put(b, r + INFO + 40 + 8, 2025u << 16 | 12, 4);
  put(b, r + INFO + 40 + 12, 1u << 16 | 0, 4);
  return b;
}

TEST(PeFileVersion, ReadsOnlyWhatWindowsFindsForTheProgram) {
  struct {
    const char *name;
    std::function<void(bytes &)> change;
    bool read;
  } cases[] = {
      {"as made", [](bytes &) {}, true},
      {"the version resource under id 2", [](bytes &b) { put(b, RSRC_RAW + NAME_ENTRY, 2, 4); }, false},
      {"another resource type", [](bytes &b) { put(b, RSRC_RAW + TYPE_ENTRY, 6, 4); }, false},
      {"a VS_FIXEDFILEINFO whose signature is 0", [](bytes &b) { put(b, RSRC_RAW + INFO + 40, 0, 4); }, false},
      {"a value length of 0", [](bytes &b) { put(b, RSRC_RAW + INFO + 2, 0, 2); }, false},
      {"a length past the resource", [](bytes &b) { put(b, RSRC_RAW + INFO, INFO_LENGTH + 1, 2); }, false},
      {"another key", [](bytes &b) { put(b, RSRC_RAW + INFO + 6, 'X', 2); }, false},
      {"a second language",
       [](bytes &b) { put(b, RSRC_RAW + LANGUAGE_DIRECTORY + 14, 2, 2); }, false},
      {"the language level a directory",
       [](bytes &b) { put(b, RSRC_RAW + LANGUAGE_DIRECTORY + 20, 0x80000000u | DATA_ENTRY, 4); }, false},
      {"the data beyond the section's raw data",
       [](bytes &b) { put(b, RSRC_RAW + DATA_ENTRY, RSRC_RVA + 0x1f0, 4); }, false},
      {"the data at an address no section maps",
       [](bytes &b) { put(b, RSRC_RAW + DATA_ENTRY, 0x9000, 4); }, false},
      {"a directory entry count past the resources",
       [](bytes &b) { put(b, RSRC_RAW + 14, 0xffff, 2); }, false},
      {"no resource directory", [](bytes &b) { put(b, OPTIONAL_AT + 112 + 2 * 8 + 4, 0, 4); }, false},
      {"cut inside the version", [](bytes &b) { b.resize(RSRC_RAW + INFO + 60); }, false},
  };
  for (const auto &c : cases) {
    bytes image = make_image();
    c.change(image);
    unsigned short version[4] = {0, 0, 0, 0};
    int read = read_pe_file_version(image.data(), image.size(), version);
    EXPECT_EQ(read != 0, c.read) << c.name;
    if (c.read) {
      EXPECT_EQ(version[0], 2025) << c.name;
      EXPECT_EQ(version[1], 12) << c.name;
      EXPECT_EQ(version[2], 1) << c.name;
      EXPECT_EQ(version[3], 0) << c.name;
    }
  }
}

}  // namespace
