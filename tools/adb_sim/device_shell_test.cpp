/*
 * Drives run_device_command with whole command lines and checks both the shell_result and the
 * device_state fields the line changes. The cases cover the start state, the read-only root and
 * its remount, redirection forms, cat, the modem's AT commands, reboot, unknown commands, lists,
 * exit and syntax errors. Each test builds its own device with new_device_state, so no state
 * passes between tests.
 */
#include "device_shell.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceShell, StartsFromTheGivenSlot) {
    device_state dev = new_device_state(0);
    for (const std::string& content : dev.slot_files) EXPECT_EQ("0\n", content);
    EXPECT_EQ(0, dev.root_rw);
    EXPECT_EQ(0, dev.modem_card_slot);
    EXPECT_EQ(1, dev.modem_cfun);
    EXPECT_EQ("0", dev.active_slot);
    EXPECT_EQ(0, dev.reboots);
}

TEST(DeviceShell, RootFileSystemIsReadOnlyUntilRemounted) {
    device_state dev = new_device_state(0);
    // The root is read-only at start, so the write fails before echo runs and the file keeps
    // "0\n".
    shell_result r = run_device_command(&dev, "echo 3 > /etc/sim_esim");
    EXPECT_EQ("sh: can't create /etc/sim_esim: Read-only file system\n", r.output);
    EXPECT_NE(0, r.status);
    EXPECT_EQ("0\n", dev.slot_files[0]);

    r = run_device_command(&dev, "mount -o remount,rw /");
    EXPECT_EQ("", r.output);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(1, dev.root_rw);

    r = run_device_command(&dev, "echo 3 > /etc/sim_esim");
    EXPECT_EQ("", r.output);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("3\n", dev.slot_files[0]);
    // All three lines count, the failed one included.
    EXPECT_EQ(3, dev.commands);
}

TEST(DeviceShell, EtcRwAndSysAreAlwaysWritable) {
    device_state dev = new_device_state(0);
    EXPECT_EQ(0, run_device_command(&dev, "echo 3 > /etc_rw/sim_esim").status);
    EXPECT_EQ(0, run_device_command(&dev, "echo 3 > /etc_rw/cust_sim_esim").status);
    EXPECT_EQ(0, run_device_command(&dev, "echo 3 > /sys/tw_info/default_sim_mode").status);
    EXPECT_EQ(0, run_device_command(&dev, "echo 3 > /sys/tw_info/sim_esim").status);
    // /etc/sim_esim lies on the read-only root and keeps its start value.
    EXPECT_EQ("0\n", dev.slot_files[0]);
    for (int i = 1; i < SLOT_FILE_COUNT; ++i) EXPECT_EQ("3\n", dev.slot_files[i]) << SLOT_FILES[i];
}

TEST(DeviceShell, RedirectionForms) {
    device_state dev = new_device_state(0);
    // No spaces around '>' still gives a redirection, since '>' ends the word "3".
    run_device_command(&dev, "echo 3>/etc_rw/sim_esim");
    EXPECT_EQ("3\n", dev.slot_files[1]);
    run_device_command(&dev, "echo -n 4 >> /etc_rw/sim_esim");
    // -n leaves out the line feed, so the appended "4" follows "3\n" directly.
    EXPECT_EQ("3\n4", dev.slot_files[1]);
    run_device_command(&dev, "echo 'a  b' > /etc_rw/sim_esim");
    // The quotes keep both spaces inside one word, and '>' replaces the whole file.
    EXPECT_EQ("a  b\n", dev.slot_files[1]);
    shell_result r = run_device_command(&dev, "echo 1 > /etc_rw/other");
    EXPECT_EQ("sh: can't create /etc_rw/other: No such file or directory\n", r.output);
    // /dev/null is accepted as a target even though it holds nothing.
    EXPECT_EQ(0, run_device_command(&dev, "echo 1 > /dev/null").status);
}

TEST(DeviceShell, CatReadsTheSlotFiles) {
    device_state dev = new_device_state(3);
    shell_result r = run_device_command(&dev, "cat /sys/tw_info/sim_esim");
    EXPECT_EQ("3\n", r.output);
    r = run_device_command(&dev, "cat /nowhere");
    EXPECT_EQ("cat: /nowhere: No such file or directory\n", r.output);
    EXPECT_EQ(1, r.status);
}

TEST(DeviceShell, VantorelSetsTheModemCardSlot) {
    device_state dev = new_device_state(0);
    // exit without an argument keeps the status of the command before it, here 0 from OK.
    shell_result r = run_device_command(&dev, "vantorel ATCMD AT+ZCARDSWITCH=3 && exit");
    EXPECT_EQ("OK\n", r.output);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(3, dev.modem_card_slot);
    r = run_device_command(&dev, "vantorel ATCMD AT+ZCARDSWITCH?");
    EXPECT_EQ("+ZCARDSWITCH: 3\nOK\n", r.output);
}

TEST(DeviceShell, VantorelSetsTheModemFunctionality) {
    device_state dev = new_device_state(0);
    shell_result r = run_device_command(&dev, "vantorel ATCMD AT+CFUN=0 && exit");
    EXPECT_EQ("OK\n", r.output);
    EXPECT_EQ(0, dev.modem_cfun);
    // The second parameter is accepted and does not change the value set.
    EXPECT_EQ(0, run_device_command(&dev, "vantorel ATCMD AT+CFUN=1,1").status);
    EXPECT_EQ(1, dev.modem_cfun);
    EXPECT_EQ("+CFUN: 1\nOK\n", run_device_command(&dev, "vantorel ATCMD AT+CFUN?").output);
}

TEST(DeviceShell, VantorelRejectsBadInput) {
    device_state dev = new_device_state(0);
    // After ERROR the status is 1, so "&& exit" is skipped and the status stays 1.
    shell_result r = run_device_command(&dev, "vantorel ATCMD AT+ZCARDSWITCH=x && exit");
    EXPECT_EQ("ERROR\n", r.output);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0, dev.modem_card_slot);
    // Without ATCMD and an AT command, vantorel prints its usage.
    r = run_device_command(&dev, "vantorel");
    EXPECT_EQ("usage: vantorel ATCMD <AT command>\n", r.output);
    EXPECT_EQ(1, r.status);
}

TEST(DeviceShell, RebootAppliesTheSlotFromEtc) {
    device_state dev = new_device_state(0);
    run_device_command(&dev, "mount -o remount,rw /");
    run_device_command(&dev, "echo 3 > /etc/sim_esim");
    run_device_command(&dev, "vantorel ATCMD AT+ZCARDSWITCH=3 && exit");
    run_device_command(&dev, "vantorel ATCMD AT+CFUN=0 && exit");
    // Writing the file and switching the modem change nothing active until a restart.
    EXPECT_EQ("0", dev.active_slot);
    shell_result r = run_device_command(&dev, "reboot");
    EXPECT_EQ(1, r.rebooted);
    EXPECT_EQ("", r.output);
    EXPECT_EQ(1, dev.reboots);
    EXPECT_EQ("3", dev.active_slot);
    EXPECT_EQ(0, dev.root_rw);
    // The card slot set over AT survives the reboot, while CFUN returns to 1.
    EXPECT_EQ(3, dev.modem_card_slot);
    EXPECT_EQ(1, dev.modem_cfun);
}

TEST(DeviceShell, RebootWithoutRemountKeepsTheOldSlot) {
    device_state dev = new_device_state(0);
    run_device_command(&dev, "echo 3 > /etc/sim_esim");
    run_device_command(&dev, "reboot");
    // The write failed on the read-only root, so the reboot reads the old "0\n".
    EXPECT_EQ("0", dev.active_slot);
}

TEST(DeviceShell, RebootStopsTheRestOfTheLine) {
    device_state dev = new_device_state(0);
    shell_result r = run_device_command(&dev, "reboot; echo 3 > /etc_rw/sim_esim");
    EXPECT_EQ(1, r.rebooted);
    // The echo after reboot never runs, so the file keeps its start value.
    EXPECT_EQ("0\n", dev.slot_files[1]);
}

TEST(DeviceShell, UnknownCommandsAreNotFound) {
    device_state dev = new_device_state(0);
    shell_result r = run_device_command(&dev, "getprop ro.serialno");
    EXPECT_EQ("sh: getprop: not found\n", r.output);
    EXPECT_EQ(127, r.status);
    // The line is counted even though no known command ran.
    EXPECT_EQ(1, dev.commands);
}

TEST(DeviceShell, ListsAndExit) {
    device_state dev = new_device_state(0);
    // false fails, echo a is skipped with status 1 kept, so only echo b runs.
    EXPECT_EQ("b\n", run_device_command(&dev, "false && echo a || echo b").output);
    // A trailing ';' is no error.
    EXPECT_EQ("a\nb\n", run_device_command(&dev, "echo a; echo b;").output);
    // exit ends the line, so "echo never" prints nothing.
    shell_result r = run_device_command(&dev, "exit 3; echo never");
    EXPECT_EQ("", r.output);
    EXPECT_EQ(3, r.status);
    // A bare exit returns false's status.
    EXPECT_EQ(1, run_device_command(&dev, "false; exit").status);
}

TEST(DeviceShell, SyntaxErrors) {
    device_state dev = new_device_state(0);
    // Each malformed line returns 2 with the same message: a missing path, a trailing or leading
    // operator, an open quote, a lone '&'.
    EXPECT_EQ(2, run_device_command(&dev, "echo 3 >").status);
    EXPECT_EQ(2, run_device_command(&dev, "echo 3 &&").status);
    EXPECT_EQ(2, run_device_command(&dev, "&& echo").status);
    EXPECT_EQ(2, run_device_command(&dev, "echo 'open").status);
    EXPECT_EQ("sh: syntax error\n", run_device_command(&dev, "echo 3 &").output);
}

TEST(DeviceShell, MountForms) {
    device_state dev = new_device_state(0);
    EXPECT_EQ("/dev/root on / type ubifs (ro)\n", run_device_command(&dev, "mount").output);
    // A mount point other than "/" is refused and changes nothing.
    EXPECT_EQ(1, run_device_command(&dev, "mount -o remount,rw /data").status);
    EXPECT_EQ(0, dev.root_rw);
    run_device_command(&dev, "mount -o remount,rw /");
    // remount,ro undoes the remount,rw before it.
    run_device_command(&dev, "mount -o remount,ro /");
    EXPECT_EQ(0, dev.root_rw);
}

TEST(DeviceShell, FormatsTheStateForPeople) {
    device_state dev = new_device_state(0);
    run_device_command(&dev, "mount -o remount,rw /");
    run_device_command(&dev, "echo 3 > /etc/sim_esim");
    run_device_command(&dev, "vantorel ATCMD AT+ZCARDSWITCH=3 && exit");
    run_device_command(&dev, "vantorel ATCMD AT+CFUN=0 && exit");
    run_device_command(&dev, "reboot");
    // Five lines ran, and the reboot left the root read-only and made slot 3 active; the four
    // other files keep 0.
    EXPECT_EQ(
        "root file system: read-only\n"
        "/etc/sim_esim: 3\n"
        "/etc_rw/sim_esim: 0\n"
        "/etc_rw/cust_sim_esim: 0\n"
        "/sys/tw_info/default_sim_mode: 0\n"
        "/sys/tw_info/sim_esim: 0\n"
        "modem card slot: 3\n"
        "modem functionality (CFUN): 1\n"
        "active slot: 3\n"
        "reboots: 1\n"
        "commands: 5\n",
        format_device_state(dev));
}

}  // namespace
