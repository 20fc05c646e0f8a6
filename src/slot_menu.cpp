#include "slot_menu.h"

#include <cstring>

#include "device_link/adb_connection.h"
#include "device_link/device_tool.h"
#include "front_end.h"
#include "platform/console.h"
#include "platform/process.h"

namespace {

struct switch_target {
  const char *heading;
  const char *commands[SWITCH_STEPS];
};

const switch_target EXTERNAL_SIM = {
  "\n中兴 ZTE F30B Pro 切换卡槽至外置SIM卡",
  {
    "mount -o remount,rw /",
    "echo 0 > /etc/sim_esim",
    "echo 0 > /etc_rw/sim_esim",
    "echo 0 > /etc_rw/cust_sim_esim",
    "echo 0 > /sys/tw_info/default_sim_mode",
    "echo 0 > /sys/tw_info/sim_esim",
    "vantorel ATCMD AT+ZCARDSWITCH=0 && exit",
    "vantorel ATCMD AT+CFUN=0 && exit",
    "reboot",
  },
};

const switch_target ESIM = {
  "\n中兴 ZTE F30B Pro 切换卡槽至内置eSIM",
  {
    "mount -o remount,rw /",
    "echo 3 > /etc/sim_esim",
    "echo 3 > /etc_rw/sim_esim",
    "echo 3 > /etc_rw/cust_sim_esim",
    "echo 3 > /sys/tw_info/default_sim_mode",
    "echo 3 > /sys/tw_info/sim_esim",
    "vantorel ATCMD AT+ZCARDSWITCH=3 && exit",
    "vantorel ATCMD AT+CFUN=0 && exit",
    "reboot",
  },
};

const switch_target *target_of(slot_choice choice) {
  if (choice == CHOICE_EXTERNAL_SIM)
    return &EXTERNAL_SIM;
  if (choice == CHOICE_ESIM)
    return &ESIM;
  return nullptr;
}

// Reads one line into `buf`, cut at its line feed. 0 at end of input or on
// a read error. A line longer than the buffer leaves its rest unread.
int read_choice_line(FILE *in, char *buf, int size) {
  if (!fgets(buf, size, in))
    return 0;
  buf[strcspn(buf, "\n")] = '\0';
  return 1;
}

}  // namespace

slot_choice menu_choice_of(const char *text) {
  if (strcmp(text, "1") == 0)
    return CHOICE_EXTERNAL_SIM;
  if (strcmp(text, "2") == 0)
    return CHOICE_ESIM;
  return CHOICE_NONE;
}

slot_choice read_menu_choice(FILE *in, FILE *out) {
  console_write(out,
                "\n请输入要继续的操作:\n"
                "1. 切至外置SIM卡\n"
                "2. 切至内置eSIM\n"
                "3. 退出程序\n",
                0);
  console_write(out, "\n请输入选择 (1 或 2 或 3): ", 0);

  char choice[10];
  if (!read_choice_line(in, choice, sizeof choice))
    return CHOICE_NONE;
  if (choice[0] == '\0') {
    console_write(out, "\n请输入有效选择 (1 或 2 或 3): ", 0);
    if (!read_choice_line(in, choice, sizeof choice))
      choice[0] = '\0';
  }
  return menu_choice_of(choice);
}

const char *switch_device_command(slot_choice choice, int step) {
  const switch_target *target = target_of(choice);
  if (!target || step < 0 || step >= SWITCH_STEPS)
    return nullptr;
  return target->commands[step];
}

int run_slot_menu(void) {
  const switch_target *target = target_of(read_menu_choice(stdin, stdout));
  if (!target)
    return 1;

  write_line(target->heading);
  // A failing step does not stop the others: on some firmware a step fails
  // while the switch still takes effect. Only when none got through is the
  // device known not to have been reached. A step that hangs (a device half
  // off the USB) is ended at its bound and counts as failed, so that the
  // reboot of the last step is still sent.
  int succeeded = 0;
  for (const char *device_command : target->commands) {
    char line[256];
    int status = 1;
    if (format_device_shell_command(line, sizeof line, THIS_HOST, checked_device_address(), device_command) &&
        run_bounded_command(line, DEVICE_TOOL_SECONDS, &status) == COMMAND_ENDED && status == 0)
      succeeded = 1;
  }
  write_line(succeeded ? "\n已完成，设备自动重启" : "\n[错误]设备未响应，卡槽未切换");
  return succeeded;
}
