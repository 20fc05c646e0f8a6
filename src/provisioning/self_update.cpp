#include "provisioning/self_update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_settings.h"
#include "front_end.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/self_replace.h"
#include "provisioning/authenticode.h"
#include "provisioning/downloader.h"
#include "provisioning/image_check.h"
#include "provisioning/sha256.h"
#include "provisioning/update_signers.h"
#include "provisioning/working_folder.h"

const char OFFERED_BUILD_FILE[] = "vtr_installer.tmp";
// Windows ends a process that an exception killed with an NTSTATUS error
// code (access violation 0xC0000005, a missing DLL 0xC0000135, ...).
const unsigned CRASH_EXIT_CODES = 0xC0000000u;
// Long enough for a start under load, short enough that a build which has
// run the user's session is never mistaken for one that could not start.
const long long DIED_AT_START_MS = 5000;

int format_version_check_url(char *buf, size_t size) {
  char path[256];
  int n = snprintf(path, sizeof path, "/vtr/fw/vercheck.php?dev=%s&ver=%s", DEVICE_ID, VERSION_NOW);
  return fits(n, sizeof path) && format_server_url(buf, size, path);
}

int new_build_died_at_start(int exit_code, long long ran_ms) {
  unsigned code = static_cast<unsigned>(exit_code);
  // Ctrl+C or a closed window ends a run with this code too: the user meant
  // to end it, not to have the old build take over.
  const unsigned ENDED_BY_CTRL_C = 0xC000013Au;
  return code >= CRASH_EXIT_CODES && code != ENDED_BY_CTRL_C && ran_ms < DIED_AT_START_MS;
}

namespace {

// Reads the offered build once and judges those bytes: a whole program for
// this platform, by a publisher this build takes. Sets `digest` to their
// SHA-256 when they may replace this build; 0 when not.
int offered_build_judged(unsigned char digest[SHA256_SIZE]) {
  size_t size = 0;
  unsigned char *data = wait_until_readable(OFFERED_BUILD_FILE) ? read_build_file(OFFERED_BUILD_FILE, &size) : nullptr;
  int takes = data && is_complete_image(THIS_HOST, data, size) && offered_build_may_replace_this_one(data, size);
  if (takes)
    sha256_of(data, size, digest);
  free(data);
  return takes;
}

// 1 when the file at `path` holds the bytes whose SHA-256 is `digest`.
int file_holds(const char *path, const unsigned char digest[SHA256_SIZE]) {
  size_t size = 0;
  unsigned char *data = wait_until_readable(path) ? read_build_file(path, &size) : nullptr;
  unsigned char found[SHA256_SIZE];
  if (data)
    sha256_of(data, size, found);
  int same = data && memcmp(found, digest, SHA256_SIZE) == 0;
  free(data);
  return same;
}

// Starts the build at the program's name in this run's place and ends with
// its exit code. Returns only when it could not be started or died at once:
// the old build is back at its name, and this run goes on as itself,
// holding the lock again.
void hand_over(const char *exe_path) {
  release_working_folder();
  int exit_code = 0;
  long long ran_ms = 0;
  if (start_new_build(exe_path, &exit_code, &ran_ms) && !new_build_died_at_start(exit_code, ran_ms))
    exit(exit_code);
  // Without this every later start would fail the same way.
  put_old_build_back(exe_path);
  hold_working_folder();
}

}  // namespace

void self_update(void) {
  // A build that was just handed over asks no more: a server that offers a
  // build on every check, or a new build whose version was not raised,
  // would otherwise restart the program without end.
  int handed_over = take_hand_over_mark();
  // Where nothing can be written no update can be kept, and none is asked
  // for: the run goes on as with none offered.
  if (!hold_working_folder())
    return;
  // What an earlier hand-over left beside the program, once it has ended;
  // under the lock, so that no other copy's hand-over is under way.
  remove_replaced_build();
  if (handed_over)
    return;

  char exe_path[4096];
  char url[1024];
  int have_path = executable_path(exe_path, sizeof exe_path);
  // A copy that waited for the lock while another one handed over finds the
  // newer build at its name; going on as the old image would run the old
  // build, and refuse the files the new one pins.
  if (have_path && own_image_was_replaced(exe_path)) {
    hand_over(exe_path);
    return;
  }
  // A build that could not be put in the program's place (its folder cannot
  // be written while the working folder can, or the program's own file
  // cannot be moved) is not asked for: it would be fetched and dropped at
  // every start.
  if (!have_path || !can_put_build_beside(exe_path) || !format_version_check_url(url, sizeof url))
    return;
  // The user waits for it in silence at the banner, and it is optional: a
  // server that sends nothing keeps the run only for a short window.
  if (!download_file(url, OFFERED_BUILD_FILE, VERSION_CHECK_SECONDS))
    return;
  // A captive portal, a misconfigured server or a transfer cut short can
  // leave a body that the transfer tool reports as a success; handing that
  // over would destroy the program for this and every later start. A
  // scanner that holds the fresh file is waited for, as for a runtime file.
  unsigned char judged[SHA256_SIZE];
  if (!offered_build_judged(judged)) {
    remove_file(OFFERED_BUILD_FILE);
    return;
  }

  // Held until the build is in place, so that no other copy's check can
  // write or remove the files being moved; the new build takes it afresh.
  if (!put_new_build_in_place(exe_path, OFFERED_BUILD_FILE)) {
    remove_file(OFFERED_BUILD_FILE);
    return;
  }
  // What was judged is what starts: bytes that changed at the file's name
  // between the check and the move (another program writing to it) are put
  // back out, and the run goes on as this build.
  if (!file_holds(exe_path, judged)) {
    put_old_build_back(exe_path);
    remove_file(OFFERED_BUILD_FILE);
    return;
  }
  hand_over(exe_path);
  remove_file(OFFERED_BUILD_FILE);
}
