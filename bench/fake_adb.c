/* A device tool that answers at once: one ready device in the listing, and
   every other call succeeds without doing anything. The same source serves
   the POSIX build and, compiled with MinGW, the Windows build under Wine. */
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "devices") == 0)
    fputs("List of devices attached\n0123456789ABCDEF\tdevice\n\n", stdout);
  return 0;
}
