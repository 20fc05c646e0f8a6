/*
 * Checks read_menu_choice by writing each input into a temporary file and collecting what the
 * function prints into another. Every case checks the returned choice and the whole text shown, so
 * the prompts below must match the function's output byte for byte. Some cases also check what
 * stays unread.
 */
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

// The input is rewound before the call so it is read from the start. The remainder is read
// afterwards from where read_menu_choice stopped, which is what `left` records. The output is
// rewound only after the call, so `shown` holds everything printed.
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

// Only an exact "1" or "2" selects. A missing newline at the end of input still counts ("2"), but
// a blank, a CR or an extra digit does not. Empty input ends with the menu alone and no second
// prompt.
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

// The first nine bytes "123456789" select nothing. The tenth byte, its newline and "2\n" stay
// unread, so the later "2" is never taken as an answer.
TEST(ReadMenuChoice, TakesAtMostNineBytesOfALine) {
  menu_result r = run_menu("1234567891\n2\n");
  EXPECT_EQ(r.choice, CHOICE_NONE);
  EXPECT_EQ(r.left, "1\n2\n");
}

}  // namespace
