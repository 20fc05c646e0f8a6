#include "provisioning/self_update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/self_replace.h"
#include "provisioning/downloader.h"
#include "provisioning/update_signers.h"

const char INSTALLER_DEVICE[] = "ZTE_F30BPRO_SW";
const char VERSION_NOW[] = VTR_VERSION;
const char INSTALLER_FILE[] = "vtr_installer.tmp";

namespace {

int starts_with(const unsigned char *head, size_t n, const char *magic, size_t magic_size) {
  return n >= magic_size && memcmp(head, magic, magic_size) == 0;
}

// A captive portal or a misconfigured server can answer 200 with a page;
// handing that over would destroy the program, so only an image the
// platform can start is taken.
int offered_build_is_executable(const char *path) {
  unsigned char head[4];
  FILE *f = fopen(path, "rb");
  if (!f)
    return 0;
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  return is_executable_image(THIS_HOST, head, n);
}

}  // namespace

int format_version_check_url(char *buf, size_t size) {
  char path[256];
  int n = snprintf(path, sizeof path, "/vtr/fw/vercheck.php?dev=%s&ver=%s", INSTALLER_DEVICE, VERSION_NOW);
  return n >= 0 && static_cast<size_t>(n) < sizeof path && format_server_url(buf, size, path);
}

int format_update_script(char *buf, size_t size, const char *exe_path) {
  int n = snprintf(buf, size,
                   "@echo off\r\n"
                   "timeout /t 2 /nobreak >nul\r\n"
                   "del \"%s\"\r\n"
                   "move \"%s\" \"%s\"\r\n"
                   "start \"\" \"%s\"\r\n"
                   "del %%0\r\n",
                   exe_path, INSTALLER_FILE, exe_path, exe_path);
  return n >= 0 && static_cast<size_t>(n) < size;
}

int is_executable_image(host_kind host, const unsigned char *head, size_t n) {
  if (host == HOST_WINDOWS)
    return starts_with(head, n, "MZ", 2);
  static const char *const MAGICS[] = {
    "\177ELF",
    "\xfe\xed\xfa\xce", "\xce\xfa\xed\xfe",  // Mach-O, 32-bit
    "\xfe\xed\xfa\xcf", "\xcf\xfa\xed\xfe",  // Mach-O, 64-bit
    "\xca\xfe\xba\xbe",                      // Mach-O, universal
  };
  for (const char *magic : MAGICS)
    if (starts_with(head, n, magic, 4))
      return 1;
  return starts_with(head, n, "#!", 2);
}

void self_update(void) {
  char exe_path[1024];
  char url[1024];
  int have_path = executable_path(exe_path, sizeof exe_path);
  if (!format_version_check_url(url, sizeof url))
    return;
  if (!download_file(url, INSTALLER_FILE))
    return;
  if (!have_path || !offered_build_is_executable(INSTALLER_FILE) ||
      !offered_build_has_pinned_signer(INSTALLER_FILE)) {
    remove(INSTALLER_FILE);
    return;
  }

  char script[4 * 1024 + 256];
  if (!format_update_script(script, sizeof script, exe_path))
    return;
  if (hand_over_to_new_build(exe_path, INSTALLER_FILE, script))
    exit(0);
}
