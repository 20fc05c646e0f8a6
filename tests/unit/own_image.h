// What the complete-image tests share: the test program's own image as
// bytes, and the check run on a heap copy of exactly that size.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/self_replace.h"
#include "provisioning/image_check.h"

typedef std::vector<unsigned char> bytes;

inline bytes own_image(void) {
  char path[1024];
  bytes image;
  if (!executable_path(path, sizeof path))
    return image;
  FILE *f = fopen(path, "rb");
  if (!f)
    return image;
  unsigned char buf[64 * 1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    image.insert(image.end(), buf, buf + n);
  fclose(f);
  return image;
}

// On a heap block of exactly the image's size, so that the sanitizers see a
// read past its end; and the same bytes as a file, read in pieces, which
// must come to the same verdict.
inline int check(host_kind host, const bytes &image) {
  unsigned char *copy = static_cast<unsigned char *>(malloc(image.size() + !image.size()));
  if (!image.empty())
    memcpy(copy, image.data(), image.size());
  int result = is_complete_image(host, copy, image.size());
  free(copy);

  // Tests run side by side in one folder: one file name per test.
  std::string path = std::string("image_check_") +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".tmp";
  FILE *f = fopen(path.c_str(), "wb");
  EXPECT_TRUE(f != nullptr);
  if (f) {
    EXPECT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
    fclose(f);
    EXPECT_EQ(file_is_complete_image(host, path.c_str()), result) << "as a file";
    remove(path.c_str());
  }
  return result;
}

inline bytes text(const std::string &s) {
  return bytes(s.begin(), s.end());
}

// One change to a whole image, and whether the check must still take it.
struct image_case {
  const char *what;
  std::function<void(bytes &)> change;
  int want;
};

// Each case on its own copy of `own`.
inline void expect_cases(host_kind host, const bytes &own, const std::vector<image_case> &cases) {
  for (const image_case &c : cases) {
    bytes image = own;
    c.change(image);
    EXPECT_EQ(check(host, image), c.want) << c.what;
  }
}
