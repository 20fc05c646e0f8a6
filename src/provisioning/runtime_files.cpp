#include "provisioning/runtime_files.h"

#include <cstdio>
#include <cstdlib>

#include "front_end.h"
#include "platform/files.h"
#include "provisioning/downloader.h"

namespace {

struct runtime_item {
  const char *path;         // in the working folder, Windows syntax
  const char *server_path;  // nullptr for a folder
  const char *failure;
};

// In the order they are handled. The two libraries belong to the device
// tool: they are fetched with it and never looked for on their own.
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
  if (!format_server_url(url, sizeof url, item.server_path) || !download_file(url, path))
    fail(item);
}

}  // namespace

void update_files(void) {
  write_line("正在检查文件......");
  if (is_missing(BIN))
    make(BIN);
  if (is_missing(DEVICE_TOOL[0]))
    for (const runtime_item &item : DEVICE_TOOL)
      make(item);
  if (is_missing(SEVEN_ZIP))
    make(SEVEN_ZIP);
  if (is_missing(MOD))
    make(MOD);
  write_line("文件检查完成");
}
