#include "provisioning/working_folder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_settings.h"
#include "front_end.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "provisioning/downloader.h"

const char LOCK_FILE[] = "vtr.lock";

int is_network_share_path(const char *path) {
  // \\?\C:\... and \\.\C:\... are local paths in their long form.
  if (strncmp(path, "\\\\?\\", 4) == 0 || strncmp(path, "\\\\.\\", 4) == 0)
    return strncmp(path + 4, "UNC\\", 4) == 0;
  return (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
}

namespace {

// The longest path the program forms below its working folder, from the
// folder's separator on: a runtime file's temporary file ("\bin\" and the
// longest name, with the downloader's suffix). The offered build's
// temporary file, at the folder's top, is shorter.
size_t longest_tail(void) {
  size_t longest = 0;
  for (const char *name : RUNTIME_FILE_NAMES) {
    char tail[256], temporary[256];
    if (fits(snprintf(tail, sizeof tail, "\\" RUNTIME_FOLDER "\\%s", name), sizeof tail) &&
        format_temporary_path(temporary, sizeof temporary, tail) && strlen(temporary) > longest)
      longest = strlen(temporary);
  }
  return longest;
}

}  // namespace

int folder_is_too_deep(const char *path) {
  // Without the terminating zero.
  const size_t PATH_LIMIT = 259;
  // UTF-16 units: one per character, two for one beyond the BMP (a
  // four-byte UTF-8 sequence).
  size_t units = 0;
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(path); *c; ++c) {
    if ((*c & 0xC0) != 0x80)
      ++units;
    if (*c >= 0xF0)
      ++units;
  }
  size_t length = strlen(path);
  int separator = length > 0 && (path[length - 1] == '\\' || path[length - 1] == '/');
  return units + longest_tail() - separator > PATH_LIMIT;
}

void fail_run(const char *message, const char *detail) {
  write_line(message);
  if (detail)
    write_line(detail);
  release_working_folder();
  exit_prompt();
  exit(1);
}

namespace {

// Found once: asking again would only wait for the same answer.
int unwritable = 0;

}  // namespace

int hold_working_folder(void) {
  if (unwritable)
    return 0;
  char folder[4096];
  if (THIS_HOST == HOST_WINDOWS && current_folder(folder, sizeof folder)) {
    if (is_network_share_path(folder))
      fail_run("检查文件夹失败7", "本程序不能在网络共享文件夹中运行，请把程序复制到本地磁盘上的文件夹后重新运行");
    // Else the device check would say no device is attached, and every
    // download that the server cannot be reached.
    if (folder_is_too_deep(folder))
      fail_run("检查文件夹失败8", "当前文件夹的路径太长，请把程序放到路径较短的文件夹（例如 D 盘上新建的文件夹）后重新运行");
  }
  lock_result r = try_lock_file(LOCK_FILE);
  if (r == LOCK_BUSY) {
    write_line("正在等待另一个窗口完成文件检查......");
    r = wait_lock_file(LOCK_FILE);
  }
  if (r == LOCK_TAKEN)
    return 1;
  // Two copies without the lock would fetch the same files over each other.
  if (is_folder(LOCK_FILE))
    fail_run("检查文件夹失败6",
             "无法建立锁文件 vtr.lock，请删除名为 vtr.lock 的文件夹，或把程序放到本地磁盘上可以写入的文件夹后重新运行");
  // A folder that cannot be written: nothing can be written over another
  // copy's files either.
  unwritable = 1;
  return 0;
}

void fail_unwritable_folder(void) {
  fail_run("检查文件夹失败6", "无法写入当前文件夹，请把程序放到本地磁盘上可以写入的文件夹后重新运行");
}

void release_working_folder(void) {
  release_lock_file(LOCK_FILE);
}
