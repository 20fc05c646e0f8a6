// The complete-image check on this test program's own PE image, whole, cut
// short and corrupted. The system's own PE definitions say where each field
// lies, so a wrong offset in the check shows here.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "own_image.h"

namespace {

// The DOS header sits at offset 0; writes through it change the vector in place.
IMAGE_DOS_HEADER *dos(bytes &image) {
  return reinterpret_cast<IMAGE_DOS_HEADER *>(image.data());
}

// Found at e_lfanew and always read as the 64-bit layout, which the x64 test program has.
IMAGE_NT_HEADERS64 *nt(bytes &image) {
  return reinterpret_cast<IMAGE_NT_HEADERS64 *>(image.data() + dos(image)->e_lfanew);
}

// The section table starts after the optional header's declared SizeOfOptionalHeader, not after
// sizeof its struct, so the cases that shrink that field move where the check looks.
IMAGE_SECTION_HEADER *section(bytes &image, int index) {
  return reinterpret_cast<IMAGE_SECTION_HEADER *>(
      image.data() + dos(image)->e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
      nt(image)->FileHeader.SizeOfOptionalHeader) + index;
}

// Takes a copy because nt and section need a mutable vector while the caller's image is const.
// Sections with no raw data are skipped, since they hold no bytes in the file.
size_t end_of_raw_data(bytes image) {
  size_t end = 0;
  for (int i = 0; i < nt(image)->FileHeader.NumberOfSections; ++i) {
    const IMAGE_SECTION_HEADER *s = section(image, i);
    if (s->SizeOfRawData && s->PointerToRawData + s->SizeOfRawData > end)
      end = s->PointerToRawData + s->SizeOfRawData;
  }
  return end;
}

// A section with file bytes, so changing its size or pointer changes what the check must find in
// the file.
int first_with_data(bytes &image) {
  for (int i = 0; i < nt(image)->FileHeader.NumberOfSections; ++i)
    if (section(image, i)->SizeOfRawData)
      return i;
  return -1;
}

TEST(CompleteImage, TakesOnlyAWholeX64Executable) {
  const bytes own = own_image();
  ASSERT_GT(own.size(), 1024u);
  ASSERT_EQ(memcmp(own.data(), "MZ", 2), 0);
  const size_t raw_end = end_of_raw_data(own);
  // The const_cast only serves nt's signature; nothing is written here.
  const size_t headers = nt(const_cast<bytes &>(own))->OptionalHeader.SizeOfHeaders;
  // Ensures that "its headers alone" cuts off section data and therefore must fail.
  ASSERT_GT(raw_end, headers);

  // Each case edits the image and gives the verdict expected for a Windows host.
  expect_cases(HOST_WINDOWS, own, {
    {"whole", [](bytes &) {}, 1},
    {"cut after the last section's data", [&](bytes &b) { b.resize(raw_end); }, 1},
    {"one byte of it short", [&](bytes &b) { b.resize(raw_end - 1); }, 0},
    {"half of it", [&](bytes &b) { b.resize(raw_end / 2); }, 0},
    {"its headers alone", [&](bytes &b) { b.resize(headers); }, 0},
    {"the DOS header alone", [](bytes &b) { b.resize(sizeof(IMAGE_DOS_HEADER)); }, 0},
    {"MZ and junk", [](bytes &b) { b = text("MZ\x90" + std::string(200, 'x')); }, 0},
    {"empty", [](bytes &b) { b.clear(); }, 0},
    {"new header past the end", [](bytes &b) { dos(b)->e_lfanew = static_cast<LONG>(b.size()); }, 0},
    {"new header at an offset that wraps", [](bytes &b) { dos(b)->e_lfanew = -8; }, 0},
    {"no PE signature", [](bytes &b) { nt(b)->Signature = 0x4551; }, 0},
    {"a 32-bit machine", [](bytes &b) { nt(b)->FileHeader.Machine = IMAGE_FILE_MACHINE_I386; }, 0},
    {"a PE32 optional header", [](bytes &b) { nt(b)->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC; }, 0},
    {"a DLL", [](bytes &b) { nt(b)->FileHeader.Characteristics |= IMAGE_FILE_DLL; }, 0},
    {"not marked executable",
     [](bytes &b) { nt(b)->FileHeader.Characteristics &= static_cast<WORD>(~IMAGE_FILE_EXECUTABLE_IMAGE); }, 0},
    {"an optional header too short for its fields", [](bytes &b) { nt(b)->FileHeader.SizeOfOptionalHeader = 16; }, 0},
    {"a section table running past the end", [](bytes &b) { nt(b)->FileHeader.NumberOfSections = 0xffff; }, 0},
    {"headers larger than the file",
     [](bytes &b) { nt(b)->OptionalHeader.SizeOfHeaders = static_cast<DWORD>(b.size() + 1); }, 0},
    {"a section's data running past the end",
     [](bytes &b) { section(b, first_with_data(b))->SizeOfRawData = static_cast<DWORD>(b.size()); }, 0},
    {"a section's data at an offset that wraps in 32 bits",
     [](bytes &b) { section(b, first_with_data(b))->PointerToRawData = 0xfffffff0; }, 0},
  });
  // A PE is no complete image for a POSIX host.
  EXPECT_EQ(check(HOST_POSIX, own), 0);
}

// The same program image serves as a library once its DLL flag is set; the program itself is
// refused.
TEST(CompleteImage, TakesAsALibraryOnlyAWholeDll) {
  bytes dll = own_image();
  ASSERT_GT(dll.size(), 1024u);
  EXPECT_EQ(is_complete_library(HOST_WINDOWS, dll.data(), dll.size()), 0) << "a program";
  nt(dll)->FileHeader.Characteristics |= IMAGE_FILE_DLL;
  EXPECT_EQ(is_complete_library(HOST_WINDOWS, dll.data(), dll.size()), 1) << "whole";
  // One byte short of the last section's data fails, as it does for a program.
  EXPECT_EQ(is_complete_library(HOST_WINDOWS, dll.data(), end_of_raw_data(dll) - 1), 0) << "cut short";
}

}  // namespace
