// The complete-image check on this test program's own ELF image, whole, cut
// short and corrupted. The system's own ELF definitions say where each field
// lies, so a wrong offset in the check shows here.
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "own_image.h"

namespace {

// Views the image's own bytes in place, so a case's writes through it change the vector the check
// then reads.
ElfW(Ehdr) *header(bytes &image) {
  return reinterpret_cast<ElfW(Ehdr) *>(image.data());
}

// Steps by sizeof(ElfW(Phdr)), not by e_phentsize, so the cases that corrupt e_phentsize still
// find the segments through the real layout.
ElfW(Phdr) *segment(bytes &image, int index) {
  return reinterpret_cast<ElfW(Phdr) *>(image.data() + header(image)->e_phoff) + index;
}

// -1 when no PT_LOAD exists; the cases that call it need the untouched own image, which has one.
int first_load(bytes &image) {
  for (int i = 0; i < header(image)->e_phnum; ++i)
    if (segment(image, i)->p_type == PT_LOAD)
      return i;
  return -1;
}

// Takes a copy because header and segment need a mutable vector while the caller's image is const.
// For example, loaded segments at offset 0 with 0x1000 bytes and at 0x2000 with 0x500 bytes give
// 0x2500.
size_t end_of_loaded_bytes(bytes image) {
  size_t end = 0;
  for (int i = 0; i < header(image)->e_phnum; ++i) {
    const ElfW(Phdr) *p = segment(image, i);
    if (p->p_type == PT_LOAD && p->p_offset + p->p_filesz > end)
      end = p->p_offset + p->p_filesz;
  }
  return end;
}

TEST(CompleteImage, TakesOnlyAWholeElfOfThisProgramsKind) {
  const bytes own = own_image();
  ASSERT_GT(own.size(), sizeof(ElfW(Ehdr)));
  ASSERT_EQ(memcmp(own.data(), ELFMAG, SELFMAG), 0);
  // Bytes past this point, such as section headers, are not needed for a pass, as the second case
  // shows.
  const size_t loaded = end_of_loaded_bytes(own);
  ASSERT_GT(loaded, sizeof(ElfW(Ehdr)));

  // The machine case swaps between x86-64 and AArch64, so it differs from the host whichever of
  // the two runs this.
  expect_cases(HOST_POSIX, own, {
    {"whole", [](bytes &) {}, 1},
    {"cut after the last loaded byte", [&](bytes &b) { b.resize(loaded); }, 1},
    {"one loaded byte short", [&](bytes &b) { b.resize(loaded - 1); }, 0},
    {"half of it", [&](bytes &b) { b.resize(loaded / 2); }, 0},
    {"its header alone", [](bytes &b) { b.resize(sizeof(ElfW(Ehdr))); }, 0},
    {"the magic and junk", [](bytes &b) { b = text(std::string("\177ELF") + std::string(60, 'x')); }, 0},
    {"empty", [](bytes &b) { b.clear(); }, 0},
    {"the other class", [](bytes &b) { b[EI_CLASS] = b[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64; }, 0},
    {"the other byte order", [](bytes &b) { b[EI_DATA] = b[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB; }, 0},
    {"another machine", [](bytes &b) { header(b)->e_machine = header(b)->e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64; }, 0},
    {"a relocatable object", [](bytes &b) { header(b)->e_type = ET_REL; }, 0},
    {"a core file", [](bytes &b) { header(b)->e_type = ET_CORE; }, 0},
    {"no program headers", [](bytes &b) { header(b)->e_phnum = 0; }, 0},
    {"program headers of another size", [](bytes &b) { header(b)->e_phentsize--; }, 0},
    {"program headers past the end", [](bytes &b) { header(b)->e_phoff = b.size(); }, 0},
    {"program headers running past the end",
     [](bytes &b) { header(b)->e_phoff = b.size() - header(b)->e_phentsize * header(b)->e_phnum + 1; }, 0},
    {"program headers at an offset that wraps", [](bytes &b) { header(b)->e_phoff = ~static_cast<ElfW(Off)>(0); }, 0},
    {"a segment running past the end",
     [](bytes &b) {
       ElfW(Phdr) *p = segment(b, first_load(b));
       // One byte more than the file holds from the segment's offset on.
       p->p_filesz = b.size() - p->p_offset + 1;
     }, 0},
    {"a segment at an offset that wraps",
     [](bytes &b) {
       // In the offset's width, the largest value minus 8, plus 16, wraps to 7. A check that added
       // the two without care would see the segment end inside the file.
       segment(b, first_load(b))->p_offset = ~static_cast<ElfW(Off)>(0) - 8;
       segment(b, first_load(b))->p_filesz = 16;
     }, 0},
    {"no loadable segment",
     [](bytes &b) {
       // Every PT_LOAD becomes PT_NOTE, so the program headers stay valid but nothing loads.
       for (int i = 0; i < header(b)->e_phnum; ++i)
         if (segment(b, i)->p_type == PT_LOAD)
           segment(b, i)->p_type = PT_NOTE;
     }, 0},
  });
  // An ELF is no complete image for a Windows host.
  EXPECT_EQ(check(HOST_WINDOWS, own), 0);
}

// On POSIX, "#!" with a script is taken, while a lone "#", HTML or a PE's start are not. On
// Windows, the same script is refused.
TEST(CompleteImage, ScriptsOnlyOnPosix) {
  EXPECT_EQ(check(HOST_POSIX, text("#!/bin/sh\necho new\n")), 1);
  EXPECT_EQ(check(HOST_POSIX, text("#")), 0);
  EXPECT_EQ(check(HOST_POSIX, text("<html>captive portal</html>")), 0);
  EXPECT_EQ(check(HOST_POSIX, text("MZ\x90")), 0);
  EXPECT_EQ(check(HOST_WINDOWS, text("#!/bin/sh\necho new\n")), 0);
}

}  // namespace
