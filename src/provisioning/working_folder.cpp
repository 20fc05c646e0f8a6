#include "provisioning/working_folder.h"

#include "front_end.h"
#include "platform/file_lock.h"

const char LOCK_FILE[] = "vtr.lock";

void hold_working_folder(void) {
  if (try_lock_file(LOCK_FILE) != LOCK_BUSY)
    return;
  write_line("正在等待另一个窗口完成文件检查......");
  wait_lock_file(LOCK_FILE);
}

void release_working_folder(void) {
  release_lock_file(LOCK_FILE);
}
