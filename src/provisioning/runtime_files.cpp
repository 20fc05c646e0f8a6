#include "provisioning/runtime_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_settings.h"
#include "front_end.h"
#include "platform/files.h"
#include "provisioning/downloader.h"
#include "provisioning/image_check.h"
#include "provisioning/sha256.h"
#include "provisioning/working_folder.h"

namespace {

// How a platform uses a runtime file, and so which complete-image check an
// unpinned build asks of it.
enum use_kind { NOT_USED, RUN, LOADED };

struct runtime_item {
  const char *folder;  // the folder's name; nullptr for a file
  const char *failure;
  int pin;             // the file's index into RUNTIME_FILE_NAMES, -1 for a folder
  use_kind on_windows;
  use_kind on_posix;        // the POSIX build runs only the device tool
};

// In the order they are handled. Each of the device tool's three files is
// looked for on its own: a run that failed after the tool itself would
// otherwise leave it without its libraries for good, and on Windows it
// cannot start without them.
const runtime_item BIN = {RUNTIME_FOLDER, "创建bin目录失败", -1, NOT_USED, NOT_USED};
const runtime_item FILES[] = {
  {nullptr, "下载必要的运行文件失败1", 0, RUN, RUN},
  {nullptr, "下载必要的运行文件失败2", 1, LOADED, NOT_USED},
  {nullptr, "下载必要的运行文件失败3", 2, LOADED, NOT_USED},
  // Nothing runs 7-Zip yet, but it is a program that a later build or the
  // user may start.
  {nullptr, "下载必要的运行文件失败4", 3, RUN, NOT_USED},
};
static_assert(sizeof FILES / sizeof FILES[0] == RUNTIME_FILE_COUNT, "an item for each runtime file");
const runtime_item MOD = {"mod", "创建mod目录失败", -1, NOT_USED, NOT_USED};

// What a file at an item's path must be to stay there or to be put there.
struct file_check {
  const runtime_item *item;
  const unsigned char *pin;  // nullptr when this build pins nothing
};

// The line under a failed download's message; a body that the check
// refused is told apart by the check it failed. A server out of reach is
// most often a PC that goes online only through the device whose card has
// no service: the banner's address offers the full package, which needs no
// network. A switch with no default, so that the compiler (-Wswitch) names
// a failure that gained no line.
const char *failure_cause(download_failure why) {
  switch (why) {
    case DOWNLOAD_NO_ANSWER:
      return "原因：连不上服务器或服务器拒绝了请求，上方网址有无需联网的完整包";
    case DOWNLOAD_PAST_BOUND:
      return "原因：下载的文件超过了限定的大小";
    case DOWNLOAD_REFUSED:
      return nullptr;
    case DOWNLOAD_NOT_WRITABLE:
      return "原因：无法写入 bin 文件夹";
    case DOWNLOAD_TOO_SLOW:
      return "原因：服务器停止了发送或发送得太慢";
    case DOWNLOAD_HELD:
      return "原因：文件被其他程序（如安全软件）占用，请稍后重新运行";
    case DOWNLOAD_NO_TOOL:
      return "原因：无法启动 Windows PowerShell，它可能已被删除或被禁止运行";
    case DOWNLOAD_CUT_SHORT:
      return "原因：下载中途断开，收到的文件不完整，请重新运行";
    case DOWNLOAD_DISK_FULL:
      return "原因：磁盘已满，请腾出空间后重新运行";
  }
  return nullptr;
}
// A folder that held every other runtime file when the check began is a
// full package, or one that had its files before: the full package would
// bring back what a security product removed or a user changed, and the
// same product would take it again.
const char NO_ANSWER_FILE_GONE_CAUSE[] =
  "原因：连不上服务器或服务器拒绝了请求，这个文件缺失或已被改动（可能被安全软件隔离）";
const char NOT_WHOLE_CAUSE[] = "原因：下载到的文件不是完整的程序或库文件";
const char NOT_PINNED_CAUSE[] = "原因：下载到的文件与发布者指定的不一致";

[[noreturn]] void fail(const runtime_item &item, const char *cause = nullptr) {
  fail_run(item.failure, cause);
}

// The item's path in the working folder, in this host's syntax.
int item_path(char *buf, size_t size, const runtime_item &item) {
  char windows_path[256];
  if (item.folder)
    return local_path(buf, size, THIS_HOST, item.folder);
  return fits(snprintf(windows_path, sizeof windows_path, RUNTIME_FOLDER "\\%s", RUNTIME_FILE_NAMES[item.pin]),
              sizeof windows_path) &&
         local_path(buf, size, THIS_HOST, windows_path);
}

// A downloaded body's check (download_file), and a present file's.
int passes(const char *path, const void *context) {
  const file_check &check = *static_cast<const file_check *>(context);
  if (check.pin) {
    unsigned char digest[SHA256_SIZE];
    return file_sha256(path, digest) && memcmp(digest, check.pin, SHA256_SIZE) == 0;
  }
  use_kind use = THIS_HOST == HOST_WINDOWS ? check.item->on_windows : check.item->on_posix;
  if (use == RUN)
    return file_is_complete_image(THIS_HOST, path);
  if (use == LOADED)
    return file_is_complete_library(THIS_HOST, path);
  return 1;
}

int folder_is_missing(const runtime_item &item) {
  char path[512];
  return !item_path(path, sizeof path, item) || !path_exists(path);
}

// Makes the item's folder when it is missing; in a folder that cannot be
// written, that ends the run.
void provide_folder(const runtime_item &item, int writable) {
  if (!folder_is_missing(item))
    return;
  if (!writable)
    fail_unwritable_folder();
  char path[512];
  if (!item_path(path, sizeof path, item) || !make_folder(path))
    fail(item);
}

// A file named "bin" would fail every download into it, under a message
// that names the wrong cause.
void check_bin_is_a_folder(void) {
  char path[512];
  if (item_path(path, sizeof path, BIN) && !is_folder(path))
    fail_run("检查文件夹失败5", "当前文件夹里有一个名为 bin 的文件，请把它移走或改名后重新运行");
}

// Fetches the file again unless it is present and passes its check. A body
// that fails the check never reaches the file's path.
void provide_file(const file_check &check, int writable, int others_present) {
  const runtime_item &item = *check.item;
  char path[512];
  char url[512];
  if (!item_path(path, sizeof path, item))
    fail(item);
  // Files that an earlier run moved aside while they still ran.
  remove_set_aside_files(path);
  if (path_exists(path) && passes(path, &check))
    return;
  if (!writable)
    fail_unwritable_folder();
  // The file's own name, as the user knows it, on the status line.
  const char *name = RUNTIME_FILE_NAMES[item.pin];
  char server_path[256];
  download_failure why = DOWNLOAD_NO_ANSWER;
  if (!fits(snprintf(server_path, sizeof server_path, "/vtr/fw/" RUNTIME_FOLDER "/%s", name), sizeof server_path) ||
      !format_server_url(url, sizeof url, server_path))
    fail(item);
  if (!download_file(url, path, DOWNLOAD_SECONDS, passes, &check, name, &why)) {
    if (why == DOWNLOAD_NO_ANSWER && others_present)
      fail(item, NO_ANSWER_FILE_GONE_CAUSE);
    if (why != DOWNLOAD_REFUSED)
      fail(item, failure_cause(why));
    fail(item, check.pin ? NOT_PINNED_CAUSE : NOT_WHOLE_CAUSE);
  }
}

}  // namespace

void update_files(void) {

  // Without the lock when the folder cannot be written: a check that finds
  // everything in place writes nothing.
  int writable = hold_working_folder();
  write_line("正在检查文件......");
  provide_folder(BIN, writable);
  check_bin_is_a_folder();
  // Which files were there as the check began, before any is fetched.
  int present[RUNTIME_FILE_COUNT];
  int count = 0;
  for (const runtime_item &item : FILES) {
    char path[512];
    present[item.pin] = item_path(path, sizeof path, item) && path_exists(path);
    count += present[item.pin];
  }
  for (const runtime_item &item : FILES)
    provide_file({&item, RUNTIME_FILES_PINNED ? RUNTIME_FILE_PINS[item.pin] : nullptr}, writable,
                 count - present[item.pin] == RUNTIME_FILE_COUNT - 1);
  provide_folder(MOD, writable);
  write_line("文件检查完成");
  release_working_folder();
}
