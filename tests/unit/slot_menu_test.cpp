#include "slot_menu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

const char MENU[] =
  "\n请输入要继续的操作:\n1. 切至外置SIM卡\n2. 切至内置eSIM\n3. 退出程序\n"
  "\n请输入选择 (1 或 2 或 3): ";
const char SECOND_PROMPT[] = "\n请输入有效选择 (1 或 2 或 3): ";

struct menu_result {
  slot_choice choice;
  std::string shown;
  std::string left;  // what stays unread in the input
};

menu_result run_menu(const std::string &input) {
  FILE *in = tmpfile();
  FILE *out = tmpfile();
  fwrite(input.data(), 1, input.size(), in);
  rewind(in);
  menu_result r;
  r.choice = read_menu_choice(in, out);
  int c;
  while ((c = fgetc(in)) != EOF)
    r.left += static_cast<char>(c);
  rewind(out);
  while ((c = fgetc(out)) != EOF)
    r.shown += static_cast<char>(c);
  fclose(in);
  fclose(out);
  return r;
}

TEST(ReadMenuChoice, OnlyTheWholeTextsOneAndTwoSelect) {
  struct {
    std::string input;
    slot_choice want;
  } cases[] = {
    {"1\n", CHOICE_EXTERNAL_SIM}, {"2\n", CHOICE_ESIM}, {"2", CHOICE_ESIM},
    {"3\n", CHOICE_NONE},         {"4\n", CHOICE_NONE}, {"12\n", CHOICE_NONE},
    {" 1\n", CHOICE_NONE},        {"2 \n", CHOICE_NONE}, {"1\r\n", CHOICE_NONE},
    {"", CHOICE_NONE},
  };
  for (const auto &c : cases) {
    menu_result r = run_menu(c.input);
    EXPECT_EQ(r.choice, c.want) << "input: " << c.input;
    EXPECT_EQ(r.shown, MENU) << "input: " << c.input;
  }
}

TEST(ReadMenuChoice, AnEmptyLineGetsOneSecondChance) {
  struct {
    std::string input;
    slot_choice want;
  } cases[] = {
    {"\n2\n", CHOICE_ESIM},
    {"\n1\n", CHOICE_EXTERNAL_SIM},
    {"\n\n", CHOICE_NONE},
    {"\n", CHOICE_NONE},
    {"\n\n1\n", CHOICE_NONE},
  };
  for (const auto &c : cases) {
    menu_result r = run_menu(c.input);
    EXPECT_EQ(r.choice, c.want) << "input: " << c.input;
    EXPECT_EQ(r.shown, std::string(MENU) + SECOND_PROMPT) << "input: " << c.input;
  }
  // A non-empty wrong answer gets no second prompt.
  EXPECT_EQ(run_menu("5\n2\n").shown, MENU);
}

TEST(ReadMenuChoice, TakesAtMostNineBytesOfALine) {
  menu_result r = run_menu("1234567891\n2\n");
  EXPECT_EQ(r.choice, CHOICE_NONE);
  EXPECT_EQ(r.left, "1\n2\n");
}

TEST(SwitchCommands, EachColumnHasItsNineStepsInOrder) {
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
  char line[256];
  for (int step = 0; step < SWITCH_STEPS; ++step) {
    ASSERT_TRUE(format_switch_command(line, sizeof line, HOST_WINDOWS,
                                      switch_device_command(CHOICE_EXTERNAL_SIM, step)));
    EXPECT_STREQ(line, external[step]);
    ASSERT_TRUE(format_switch_command(line, sizeof line, HOST_POSIX,
                                      switch_device_command(CHOICE_ESIM, step)));
    EXPECT_STREQ(line, esim[step]);
  }
  EXPECT_EQ(switch_device_command(CHOICE_NONE, 0), nullptr);
  EXPECT_EQ(switch_device_command(CHOICE_ESIM, SWITCH_STEPS), nullptr);
}

TEST(SwitchCommands, ATooSmallBufferIsRefused) {
  char line[20];
  EXPECT_FALSE(format_switch_command(line, sizeof line, HOST_WINDOWS, "reboot"));
}

}  // namespace
