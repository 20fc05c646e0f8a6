// Checks, on the machine that makes a release, that files are complete
// Windows images by the program's own check, the one the program applies
// to what it fetches.
//   vtr_image_check program|library FILE...
// Exits 0 when each FILE is a complete x86-64 PE executable (program) or
// DLL (library); otherwise names the first that is not and exits 1.
#include <cstdio>
#include <cstring>

#include "provisioning/image_check.h"

int main(int argc, char **argv) {
  int library = argc > 1 && strcmp(argv[1], "library") == 0;
  if (argc < 3 || (!library && strcmp(argv[1], "program") != 0)) {
    fprintf(stderr, "usage: vtr_image_check program|library FILE...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    int whole = library ? file_is_complete_library(HOST_WINDOWS, argv[i])
                        : file_is_complete_image(HOST_WINDOWS, argv[i]);
    if (!whole) {
      fprintf(stderr, "%s: not a complete Windows x86-64 %s image\n", argv[i],
              library ? "DLL" : "executable");
      return 1;
    }
  }
  return 0;
}
