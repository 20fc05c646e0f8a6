#include "provisioning/self_update.h"

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"
#include "platform/self_replace.h"
#include "provisioning/downloader.h"
#include "provisioning/image_check.h"
#include "provisioning/update_signers.h"
#include "provisioning/working_folder.h"

const char INSTALLER_DEVICE[] = "ZTE_F30BPRO_SW";
const char VERSION_NOW[] = VTR_VERSION;
const char INSTALLER_FILE[] = "vtr_installer.tmp";

namespace {

// cmd reads "%" in a batch file as the start of a variable, even inside
// quotes; "%%" is its escape for one "%".
int escape_percent_signs(char *buf, size_t size, const char *text) {
  size_t n = 0;
  for (; *text; ++text) {
    size_t need = *text == '%' ? 2 : 1;
    if (size - n <= need)
      return 0;
    buf[n++] = *text;
    if (*text == '%')
      buf[n++] = '%';
  }
  buf[n] = '\0';
  return 1;
}

}  // namespace

int format_version_check_url(char *buf, size_t size) {
  char path[256];
  int n = snprintf(path, sizeof path, "/vtr/fw/vercheck.php?dev=%s&ver=%s", INSTALLER_DEVICE, VERSION_NOW);
  return n >= 0 && static_cast<size_t>(n) < sizeof path && format_server_url(buf, size, path);
}

int format_update_script(char *buf, size_t size, const char *exe_path) {
  char path[2 * 1024];
  if (!escape_percent_signs(path, sizeof path, exe_path))
    return 0;
  int n = snprintf(buf, size,
                   "@echo off\r\n"
                   "timeout /t 2 /nobreak >nul\r\n"
                   "del \"%s\"\r\n"
                   "move \"%s\" \"%s\"\r\n"
                   "start \"\" \"%s\"\r\n"
                   "del %%0\r\n",
                   path, INSTALLER_FILE, path, path);
  return n >= 0 && static_cast<size_t>(n) < size;
}

void self_update(void) {
  // A build that was just handed over asks no more: a server that offers a
  // build on every check, or a new build whose version was not raised,
  // would otherwise restart the program without end.
  if (take_hand_over_mark())
    return;
  hold_working_folder();

  char exe_path[1024];
  char url[1024];
  int have_path = executable_path(exe_path, sizeof exe_path);
  if (!format_version_check_url(url, sizeof url))
    return;
  if (!download_file(url, INSTALLER_FILE))
    return;
  // A captive portal, a misconfigured server or a transfer cut short can
  // leave a body that the transfer tool reports as a success; handing that
  // over would destroy the program for this and every later start.
  if (!have_path || !file_is_complete_image(THIS_HOST, INSTALLER_FILE) ||
      !offered_build_has_pinned_signer(INSTALLER_FILE)) {
    remove(INSTALLER_FILE);
    return;
  }

  char script[3 * 2 * 1024 + 256];
  if (!format_update_script(script, sizeof script, exe_path))
    return;
  if (!put_new_build_in_place(exe_path, INSTALLER_FILE, script))
    return;
  // Held until the build is in place, so that no other copy's check can
  // write the files being moved; the new build takes the lock afresh.
  release_working_folder();
  if (start_new_build(exe_path))
    exit(0);
  hold_working_folder();
}
