"""The scenarios that the POSIX build and the Windows build under Wine run
alike, each written once. A scenario takes the test case (its scratch folder
is case.s) and a Runner, which holds how the two runners differ:

  scratch         makes a new scratch folder (harness.Scratch, wine.Scratch);
                  a table's rows put one in place of case.s
  line_end        what each line feed of the program's output leaves as
  tools(s)        the runtime files served, {server path: body}, in the
                  order the program fetches them
  device_prefix   the device tool's calls before the first listing
  requests(s)     the record of what the program asked the server for
  requested(paths) that record for the server paths, in order
  start(s, stdin, name), finish(s, proc, name)
                  a run started without waiting for it, and its end
  children(case, s, calls)
                  asserts what a started child shows beyond its arguments,
                  the device tool's having been `calls`; None where there is
                  nothing more to see

A scratch folder's own exe_name and SEPARATOR give how the working folder's
names are written."""
import collections
import time

from scenario import (BANNER, CONNECTED, DONE, ESIM_HEADING, EXIT_PROMPT, EXTERNAL_HEADING, FILES_OK,
                      LISTING_NONE, LISTING_READY, MENU, NOT_CONNECTED, NOT_SWITCHED, RETRY, VERCHECK_REQUEST,
                      WAITING, switch_calls)

Runner = collections.namedtuple("Runner", "scratch line_end tools device_prefix requests requested "
                                          "start finish children")

# The longest that a scenario waits for a run to reach a point.
WAIT = 60
# The device tool's transfer, halved by this pause, outlasts a second
# copy's start, Wine's included.
STALL_SECONDS = 4


def assert_run(case, runner, result, stdout, code=0):
    """The exact bytes of the run's output, nothing on its error output, and
    its exit code."""
    case.assertEqual(result.stdout, stdout.replace("\n", runner.line_end).encode("utf-8"))
    case.assertEqual(result.stderr, b"")
    case.assertEqual(result.returncode, code)


def assert_calls(case, runner, s, calls):
    """The device tool's calls after those that come before the listing."""
    calls = runner.device_prefix + calls
    case.assertEqual(s.adb_calls(), calls)
    if runner.children:
        runner.children(case, s, calls)


def landed(s, path):
    """Where the served file at `path` is kept in the working folder."""
    return "bin" + s.SEPARATOR + path.rsplit("/", 1)[1]


def assert_tools_in_place(case, s, tools, others=()):
    """Each runtime file as served, and nothing in the working folder but
    them, the program and `others`."""
    for path, body in tools.items():
        case.assertEqual(s.read(landed(s, path)), body)
    case.assertEqual(s.names(), sorted([s.exe_name, "bin", "mod", *others] + [landed(s, p) for p in tools]))


def fresh(case, runner):
    """A new scratch folder in the case's place for the next row of a table:
    the one before goes first, and with it its server, whose port is the
    one every row serves on."""
    case.s.close()
    case.s = runner.scratch()
    return case.s


def first_run_in_an_empty_folder(case, runner, others=()):
    """A first run in a folder that holds only the program and `others`: the
    version check, the four runtime files fetched in order, then the switch
    to eSIM; `others` stay."""
    s = case.s
    tools = runner.tools(s)
    s.serve(tools)
    s.listings(LISTING_READY)
    assert_run(case, runner, s.run("2\n"),
               BANNER + FILES_OK + CONNECTED + MENU + ESIM_HEADING + DONE + EXIT_PROMPT)
    case.assertEqual(runner.requests(s), runner.requested([VERCHECK_REQUEST, *tools]))
    assert_tools_in_place(case, s, tools, others)
    assert_calls(case, runner, s, [["devices"]] + switch_calls(3))


def ended_input_ends_the_device_wait(case, runner):
    """Without a device and with nothing left to read, the wait would
    otherwise check again for ever: one check per byte of input, then one
    more that finds the input ended."""
    for stdin, tries in (("", 1), ("x", 2)):
        with case.subTest(stdin=stdin):
            s = fresh(case, runner)
            s.provision()
            s.serve({})
            s.listings(LISTING_NONE)
            assert_run(case, runner, s.run(stdin), BANNER + FILES_OK + (NOT_CONNECTED + RETRY) * tries, code=1)
            case.assertEqual(runner.requests(s), runner.requested([VERCHECK_REQUEST]))
            assert_calls(case, runner, s, [["devices"]] * tries)


def a_switch_whose_every_step_failed(case, runner):
    """A switch is reported as made, with exit code 0, when any of its nine
    steps worked; when none did, it says so and exits with 1."""
    # (the device tool's exit status for every call, and by step; the choice;
    # the ending; the exit code)
    cases = [
        (1, {}, "1", NOT_SWITCHED, 1),
        (1, {}, "2", NOT_SWITCHED, 1),
        (255, {1: 127}, "1", NOT_SWITCHED, 1),
        (1, {9: 0}, "1", DONE, 0),
        (1, {1: 0}, "1", DONE, 0),
    ]
    for default, by_step, choice, ending, code in cases:
        with case.subTest(default=default, by_step=by_step, choice=choice):
            s = fresh(case, runner)
            s.provision()
            s.serve({})
            s.listings(LISTING_READY)
            # The steps come after the calls before the listing and the
            # listing itself.
            first = len(runner.device_prefix) + 1
            s.adb_statuses(default, **{"call_%d" % (first + step): status for step, status in by_step.items()})
            heading, slot = (EXTERNAL_HEADING, 0) if choice == "1" else (ESIM_HEADING, 3)
            assert_run(case, runner, s.run(choice + "\n"),
                       BANNER + FILES_OK + CONNECTED + MENU + heading + ending + EXIT_PROMPT, code=code)
            assert_calls(case, runner, s, [["devices"]] + switch_calls(slot))


def wait_for_requests(runner, s, expected):
    """Waits, bounded, until the record of requests begins with `expected`."""
    deadline = time.monotonic() + WAIT
    while runner.requests(s)[:len(expected)] != expected:
        if time.monotonic() > deadline:
            raise AssertionError("not yet requested %r: %r" % (expected, runner.requests(s)))
        time.sleep(0.05)


def a_second_copy_waits_for_the_first_and_fetches_nothing_twice(case, runner):
    """Two copies started in one working folder, the second while the first
    is fetching the device tool from a server that stalls: the second waits
    for the first's file check, then finds every file in place."""
    s = case.s
    tools = runner.tools(s)
    adb = next(iter(tools))
    s.serve({**tools, adb + ".stall": str(STALL_SECONDS).encode()})
    s.listings(LISTING_READY)
    first = runner.start(s, "3\n", "first")
    wait_for_requests(runner, s, runner.requested([VERCHECK_REQUEST, adb]))
    second = runner.start(s, "3\n", "second")
    first, second = runner.finish(s, first, "first"), runner.finish(s, second, "second")
    assert_run(case, runner, first, BANNER + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
    assert_run(case, runner, second, BANNER + WAITING + FILES_OK + CONNECTED + MENU + EXIT_PROMPT)
    case.assertEqual(runner.requests(s), runner.requested([VERCHECK_REQUEST, *tools, VERCHECK_REQUEST]))
    assert_tools_in_place(case, s, tools)
    # Each copy lists the devices once; how their calls interleave is the
    # system's choice.
    case.assertEqual(sorted(s.adb_calls()), sorted((runner.device_prefix + [["devices"]]) * 2))
