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

int format_version_check_url(char *buf, size_t size) {
  char path[256];
  int n = snprintf(path, sizeof path, "/vtr/fw/vercheck.php?dev=%s&ver=%s", INSTALLER_DEVICE, VERSION_NOW);
  return n >= 0 && static_cast<size_t>(n) < sizeof path && format_server_url(buf, size, path);
}

void self_update(void) {
  // What an earlier hand-over left beside the program, once it has ended.
  remove_replaced_build();
  // A build that was just handed over asks no more: a server that offers a
  // build on every check, or a new build whose version was not raised,
  // would otherwise restart the program without end.
  if (take_hand_over_mark())
    return;
  hold_working_folder();

  char exe_path[4096];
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
      !offered_build_may_replace_this_one(INSTALLER_FILE)) {
    remove(INSTALLER_FILE);
    return;
  }

  // Held until the build is in place, so that no other copy's check can
  // write or remove the files being moved; the new build takes it afresh.
  if (!put_new_build_in_place(exe_path, INSTALLER_FILE)) {
    remove(INSTALLER_FILE);
    return;
  }
  release_working_folder();
  int exit_code = 0;
  if (start_new_build(exe_path, &exit_code))
    exit(exit_code);
  hold_working_folder();
}
