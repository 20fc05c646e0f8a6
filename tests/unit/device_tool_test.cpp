// The device tool's command lines, the one place that forms them.
#include "device_link/device_tool.h"

#include <gtest/gtest.h>

#include "slot_menu.h"

namespace {

// Windows lines use backslashes and send output to nul, POSIX lines use forward slashes and
// /dev/null; of these lines, only the listing line keeps its output on both hosts.
TEST(DeviceTool, ListingAndServerLinesNameTheProvisionedTool) {
  EXPECT_STREQ(start_server_command(HOST_WINDOWS), "bin\\adb.exe start-server >nul 2>&1");
  // A call's server outlives the call there.
  EXPECT_EQ(start_server_command(HOST_POSIX), nullptr);
  EXPECT_STREQ(listing_command(HOST_WINDOWS), "bin\\adb.exe devices");
  EXPECT_STREQ(listing_command(HOST_POSIX), "bin/adb.exe devices");
  EXPECT_STREQ(stop_server_command(HOST_WINDOWS), "bin\\adb.exe kill-server >nul 2>&1");
  EXPECT_STREQ(stop_server_command(HOST_POSIX), "bin/adb.exe kill-server >/dev/null 2>&1");
}

// One loop covers both sequences and both hosts: the external-SIM steps are formatted for Windows
// and the eSIM steps for POSIX.
TEST(DeviceTool, EachSwitchColumnHasItsNineStepsInOrder) {
  const char *external[] = {
    "bin\\adb.exe shell \"mount -o remount,rw /\" >nul 2>&1",
    "bin\\adb.exe shell \"echo 0 > /etc/sim_esim\" >nul 2>&1",
    "bin\\adb.exe shell \"echo 0 > /etc_rw/sim_esim\" >nul 2>&1",
    "bin\\adb.exe shell \"echo 0 > /etc_rw/cust_sim_esim\" >nul 2>&1",
    "bin\\adb.exe shell \"echo 0 > /sys/tw_info/default_sim_mode\" >nul 2>&1",
    "bin\\adb.exe shell \"echo 0 > /sys/tw_info/sim_esim\" >nul 2>&1",
    "bin\\adb.exe shell \"vantorel ATCMD AT+ZCARDSWITCH=0 && exit\" >nul 2>&1",
    "bin\\adb.exe shell \"vantorel ATCMD AT+CFUN=0 && exit\" >nul 2>&1",
    "bin\\adb.exe shell \"reboot\" >nul 2>&1",
  };
  const char *esim[] = {
    "bin/adb.exe shell \"mount -o remount,rw /\" >/dev/null 2>&1",
    "bin/adb.exe shell \"echo 3 > /etc/sim_esim\" >/dev/null 2>&1",
    "bin/adb.exe shell \"echo 3 > /etc_rw/sim_esim\" >/dev/null 2>&1",
    "bin/adb.exe shell \"echo 3 > /etc_rw/cust_sim_esim\" >/dev/null 2>&1",
    "bin/adb.exe shell \"echo 3 > /sys/tw_info/default_sim_mode\" >/dev/null 2>&1",
    "bin/adb.exe shell \"echo 3 > /sys/tw_info/sim_esim\" >/dev/null 2>&1",
    "bin/adb.exe shell \"vantorel ATCMD AT+ZCARDSWITCH=3 && exit\" >/dev/null 2>&1",
    "bin/adb.exe shell \"vantorel ATCMD AT+CFUN=0 && exit\" >/dev/null 2>&1",
    "bin/adb.exe shell \"reboot\" >/dev/null 2>&1",
  };
  // The same 256 bytes that run_slot_menu gives each step's line, so every shipped step is shown
  // to fit there.
  char line[256];
  for (int step = 0; step < SWITCH_STEPS; ++step) {
    // ONLY_DEVICE adds no device option before shell, unlike USB_DEVICE below.
    ASSERT_TRUE(format_device_shell_command(line, sizeof line, HOST_WINDOWS, ONLY_DEVICE,
                                            switch_device_command(CHOICE_EXTERNAL_SIM, step)));
    EXPECT_STREQ(line, external[step]);
    ASSERT_TRUE(format_device_shell_command(line, sizeof line, HOST_POSIX, ONLY_DEVICE,
                                            switch_device_command(CHOICE_ESIM, step)));
    EXPECT_STREQ(line, esim[step]);
  }
  // Beside an emulator, the tool picks the one USB device itself.
  ASSERT_TRUE(format_device_shell_command(line, sizeof line, HOST_WINDOWS, USB_DEVICE, "reboot"));
  // USB_DEVICE puts -d before shell.
  EXPECT_STREQ(line, "bin\\adb.exe -d shell \"reboot\" >nul 2>&1");
  ASSERT_TRUE(format_device_shell_command(line, sizeof line, HOST_POSIX, USB_DEVICE, "reboot"));
  EXPECT_STREQ(line, "bin/adb.exe -d shell \"reboot\" >/dev/null 2>&1");
  // An unknown choice and step SWITCH_STEPS, one past the last step 8, both give null.
  EXPECT_EQ(switch_device_command(CHOICE_NONE, 0), nullptr);
  EXPECT_EQ(switch_device_command(CHOICE_ESIM, SWITCH_STEPS), nullptr);
}

// The shortest Windows line, with "reboot", is 36 characters plus the terminating zero. The
// formatter refuses a 20-byte buffer instead of cutting the line.
TEST(DeviceTool, ATooSmallBufferIsRefused) {
  char line[20];
  EXPECT_FALSE(format_device_shell_command(line, sizeof line, HOST_WINDOWS, ONLY_DEVICE, "reboot"));
}

// Each refused command also fails formatting on both hosts, so the formatter applies the check
// itself.
TEST(DeviceTool, EveryStepOfBothSwitchesPassesTheCheckAndWhatWouldChangeOnItsWayDoesNot) {
  for (slot_choice choice : {CHOICE_EXTERNAL_SIM, CHOICE_ESIM}) {
    for (int step = 0; step < SWITCH_STEPS; ++step)
      EXPECT_TRUE(device_command_is_safe(switch_device_command(choice, step)))
          << switch_device_command(choice, step);
  }
  // A double quote ends the quoted argument on the host; cmd expands a
  // percent sign even inside quotes.
  const char *refused[] = {
    "echo \"x\" > /etc/sim_esim",
    "echo 3\" & calc & \" > /etc/sim_esim",
    "echo %PATH% > /etc/sim_esim",
    "echo 100% > /etc/sim_esim",
  };
  // 256 bytes hold each refused command with room to spare, so a false result here comes from the
  // check, not from the length.
  char line[256];
  for (const char *command : refused) {
    EXPECT_FALSE(device_command_is_safe(command)) << command;
    // Also refused on POSIX, where a percent sign is not expanded, since the check does not depend
    // on the host.
    for (host_kind host : {HOST_WINDOWS, HOST_POSIX})
      EXPECT_FALSE(format_device_shell_command(line, sizeof line, host, USB_DEVICE, command)) << command;
  }
}

}  // namespace
