// Vantorel slot switch for the ZTE F30B Pro: the run flow.
#include <cstdio>

#include "device_link/adb_connection.h"
#include "front_end.h"
#include "platform/console.h"
#include "platform/library_search.h"
#include "platform/self_replace.h"
#include "provisioning/runtime_files.h"
#include "provisioning/self_update.h"
#include "slot_menu.h"

namespace {

void write_banner(void) {
  static const char SEPARATOR[] =
    "====================================================================";
  char info[256];
  snprintf(info, sizeof info, "更多信息 http://%s/vtr/", DIST_HOST_NAME);

  write_line(SEPARATOR);
  write_line("Vantorel (VTR) 中兴微4G模块调试工具(Vantorel)");
  write_line("中兴 ZTE F30B Pro 切换卡槽");
  write_line("请使用 Win10 或 Win11 电脑运行本程序");
  write_line("开发与维护 Vantorel 工作室");
  write_line(info);
  write_line(SEPARATOR);
}

}  // namespace

int main(int argc, char **argv) {
  restrict_library_search();
  (void)argc;
  keep_program_arguments(argv);
  remember_own_image();

  console_prepare();
  set_window_title();
  write_banner();

  self_update();
  update_files();

  while (check_adb_connection() != 1) {
    write_line("按任意键重新检测");
    // With input at its end no key can ever come, and checking again at once
    // would spin for ever.
    if (!console_wait_key())
      return 1;
    set_window_title();
  }

  set_window_title();
  int ok = run_slot_menu();

  exit_prompt();
  return ok ? 0 : 1;
}
