#include "provisioning/runtime_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "front_end.h"
#include "platform/files.h"
#include "provisioning/downloader.h"
#include "provisioning/working_folder.h"

namespace {

struct runtime_item {
  const char *path;         // in the working folder, Windows syntax
  const char *server_path;  // nullptr for a folder
  const char *failure;
};

// In the order they are handled. Each of the device tool's three files is
// looked for on its own: a run that failed after the tool itself would
// otherwise leave it without its libraries for good, and on Windows it
// cannot start without them.
const runtime_item BIN = {"bin", nullptr, "创建bin目录失败"};
const runtime_item DEVICE_TOOL[] = {
  {"bin\\adb.exe", "/vtr/fw/bin/adb.exe", "下载必要的运行文件失败1"},
  {"bin\\AdbWinApi.dll", "/vtr/fw/bin/AdbWinApi.dll", "下载必要的运行文件失败2"},
  {"bin\\AdbWinUsbApi.dll", "/vtr/fw/bin/AdbWinUsbApi.dll", "下载必要的运行文件失败3"},
};
const runtime_item SEVEN_ZIP = {"bin\\7z.exe", "/vtr/fw/bin/7z.exe", "下载必要的运行文件失败4"};
const runtime_item MOD = {"mod", nullptr, "创建mod目录失败"};

[[noreturn]] void fail(const runtime_item &item) {
  write_line(item.failure);
  // Another window waiting for the folder need not wait for this one's key.
  release_working_folder();
  exit_prompt();
  exit(1);
}

int is_missing(const runtime_item &item) {
  char path[512];
  return !local_path(path, sizeof path, THIS_HOST, item.path) || !path_exists(path);
}

void make(const runtime_item &item) {
  char path[512];
  char url[512];
  if (!local_path(path, sizeof path, THIS_HOST, item.path))
    fail(item);
  if (!item.server_path) {
    if (!make_folder(path))
      fail(item);
    return;
  }
  // The file's own name, as the user knows it, on the status line.
  const char *name = strrchr(item.path, '\\') + 1;
  if (!format_server_url(url, sizeof url, item.server_path) || !download_file(url, path, name))
    fail(item);
}

}  // namespace

void update_files(void) {
  hold_working_folder();
  write_line("正在检查文件......");
  if (is_missing(BIN))
    make(BIN);
  for (const runtime_item &item : DEVICE_TOOL)
    if (is_missing(item))
      make(item);
  if (is_missing(SEVEN_ZIP))
    make(SEVEN_ZIP);
  if (is_missing(MOD))
    make(MOD);
  write_line("文件检查完成");
  release_working_folder();
}
