"""The run from the banner to the exit prompt, with every runtime file
present, no newer build offered, and a fake device tool."""
import harness
from harness import (BANNER, CONNECTED, DONE, ESIM_HEADING, EXIT_PROMPT, EXTERNAL_HEADING,
                     FILES_OK, LISTING_NONE, LISTING_READY, MENU, NOT_CONNECTED, RETRY,
                     SECOND_PROMPT, switch_calls)

START = BANNER + FILES_OK + CONNECTED


class RunFlow(harness.Case):
    def setUp(self):
        super().setUp()
        self.s.provision()
        self.s.serve({})  # the version check answers 404

    def test_choices_one_and_two_run_their_column(self):
        for stdin, slot in (("1\n", 0), ("2\n", 3), ("\n2\n", 3), ("\n1\n", 0)):
            with self.subTest(stdin=stdin):
                with harness.Scratch() as s:
                    s.provision()
                    s.listings(LISTING_READY)
                    result = s.run(stdin)
                    menu = MENU + (SECOND_PROMPT if stdin.startswith("\n") else "")
                    heading = EXTERNAL_HEADING if slot == 0 else ESIM_HEADING
                    self.assertRun(result, START + menu + heading + DONE + EXIT_PROMPT)
                    self.assertEqual(s.adb_calls(), [["devices"]] + switch_calls(slot))

    def test_other_answers_run_nothing(self):
        cases = {
            "3\n": MENU, "4\n": MENU, "12\n": MENU, " 1\n": MENU, "2 \n": MENU,
            "5\n2\n": MENU, "": MENU, "1234567891\n": MENU,
            "\n\n": MENU + SECOND_PROMPT, "\n": MENU + SECOND_PROMPT,
        }
        for stdin, shown in cases.items():
            with self.subTest(stdin=stdin):
                with harness.Scratch() as s:
                    s.provision()
                    s.listings(LISTING_READY)
                    self.assertRun(s.run(stdin), START + shown + EXIT_PROMPT)
                    self.assertEqual(s.adb_calls(), [["devices"]])

    def test_waits_a_key_per_retry_until_a_ready_device_is_listed(self):
        self.s.listings(LISTING_NONE,
                        "List of devices attached\nA\tunauthorized\nB\tdevice\n\n",
                        "List of devices attached\r\nA\toffline\r\n\r\n",
                        "List of devices attached\nA\trecovery\r\nB\tdevice\r\n\r\n")
        result = self.s.run("abc2\n")
        self.assertRun(result, BANNER + FILES_OK + (NOT_CONNECTED + RETRY) * 3 + CONNECTED
                       + MENU + ESIM_HEADING + DONE + EXIT_PROMPT)
        self.assertEqual(self.s.adb_calls(), [["devices"]] * 4 + switch_calls(3))

    def test_the_version_check_comes_first_and_nothing_is_fetched(self):
        self.s.listings(LISTING_READY)
        self.assertRun(self.s.run("3\n"), START + MENU + EXIT_PROMPT)
        self.assertEqual(self.s.requests(), [
            ("/vtr/fw/vercheck.php?dev=ZTE_F30BPRO_SW&ver=2025.12.01", "VTR/1.0")])


if __name__ == "__main__":
    harness.run()
