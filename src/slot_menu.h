// The slot menu and the two switch sequences.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/host.h"

enum slot_choice { CHOICE_NONE = 0, CHOICE_EXTERNAL_SIM = 1, CHOICE_ESIM = 2 };

/// The switch that a menu line (already cut at its line feed) selects: only
/// the whole texts "1" and "2" select one.
slot_choice menu_choice_of(const char *text);

/// Shows the menu on `out`, reads the choice from `in` (one line into a
/// 10-byte buffer, with one more chance after an empty line) and returns it.
slot_choice read_menu_choice(FILE *in, FILE *out);

/// The device command of `step` (0 to 8) of the switch to `choice`.
const char *switch_device_command(slot_choice choice, int step);
enum { SWITCH_STEPS = 9 };

/// Shows the menu and runs the chosen switch, if any. 0 when a switch ran
/// and every one of its steps failed, else 1.
int run_slot_menu(void);
