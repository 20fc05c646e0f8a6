/*
 * Tests the provisioning helpers that run without a network: each helper gets fixed inputs and its
 * output is compared with an exact expected value. The covered paths are the command line for a
 * download tool on each host and which characters it refuses, the names and status text around a
 * download, the rate judge that ends a stalled transfer, the choice of whether to take an old
 * build back after a hand-over, the two checks on the working folder, and the sorting of a failed
 * transfer into one cause. Each test builds its own state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "front_end.h"
#include "provisioning/downloader.h"
#include "provisioning/self_update.h"
#include "provisioning/working_folder.h"

namespace {

// The 30-second stall limit does not appear in the Windows line. 3072 is the TLS 1.2 flag, and the
// script ORs it into SecurityProtocol only when that setting is not 0.
TEST(DownloadCommand, WindowsStartsPowerShellFromTheSystemFolderWithoutProfileAndWithTls12) {
  const char *tail =
    " -NoProfile -NonInteractive -Command \""
    "$p=[int][Net.ServicePointManager]::SecurityProtocol;"
    "if($p -ne 0){[Net.ServicePointManager]::SecurityProtocol=$p -bor 3072};"
    "$wc=New-Object Net.WebClient;"
    "$wc.Headers.Add('User-Agent','VTR/1.0');"
    "$wc.DownloadFile('https://h/vtr/fw/vercheck.php?dev=A&ver=B', "
    "'vtr_installer.tmp.tmp')\" >nul 2>&1";
  // The second folder has a space in it, so the whole interpreter path is expected inside double
  // quotes.
  struct {
    const char *folder;
    std::string want;
  } cases[] = {
    {"C:\\Windows\\system32",
     std::string("C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe") + tail},
    {"D:\\My Windows\\system32",
     std::string("\"D:\\My Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe\"") + tail},
  };
  for (const auto &c : cases) {
    char line[1024];
    // ASSERT here, so a refused line stops the test before `line` is compared uninitialised.
    ASSERT_TRUE(format_download_command(line, sizeof line, HOST_WINDOWS, c.folder,
                                        "https://h/vtr/fw/vercheck.php?dev=A&ver=B",
                                        "vtr_installer.tmp.tmp", 30));
    EXPECT_EQ(line, c.want);
  }
}

// The folder is empty because the POSIX line names curl alone. Everything that varies sits in
// single quotes, and --proto-redir =https keeps redirects on https.
TEST(DownloadCommand, PosixQuotesEveryByteForTheShell) {
  char line[512];
  ASSERT_TRUE(format_download_command(line, sizeof line, HOST_POSIX, "",
                                      "https://h/vtr/fw/vercheck.php?dev=A&ver=B",
                                      "bin/adb.exe.tmp", 45));
  // The stall limit is the window the transfer is judged over.
  EXPECT_STREQ(line,
               "curl -q -sSfL --proto-redir =https -A 'VTR/1.0' --connect-timeout 20 "
               "--speed-limit 1 --speed-time 45 -o 'bin/adb.exe.tmp' "
               "'https://h/vtr/fw/vercheck.php?dev=A&ver=B' >/dev/null 2>&1");
}

// Both hosts wrap the URL and the output path in single quotes, so a quote in either is refused. A
// URL of over 1000 characters cannot fit in 1024 bytes.
TEST(DownloadCommand, RefusesWhatWouldBreakOutOfTheQuotesOrNotFit) {
  char line[1024];
  const char *folder = "C:\\Windows\\system32";
  for (host_kind host : {HOST_POSIX, HOST_WINDOWS}) {
    EXPECT_FALSE(format_download_command(line, sizeof line, host, folder, "https://h/a'b", "x.tmp", 30));
    EXPECT_FALSE(format_download_command(line, sizeof line, host, folder, "https://h/a", "x'.tmp", 30));
    std::string long_url = "https://h/" + std::string(1000, 'a');
    EXPECT_FALSE(format_download_command(line, sizeof line, host, folder, long_url.c_str(), "x.tmp", 30));
  }
  // On Windows only, a double quote would end the -Command string.
  EXPECT_FALSE(format_download_command(line, sizeof line, HOST_WINDOWS, folder, "https://h/a\"b", "x.tmp", 30));
  // A % in the URL, the path or the system folder is refused on Windows, since cmd could expand it
  // as a variable.
  EXPECT_FALSE(format_download_command(line, sizeof line, HOST_WINDOWS, folder, "https://h/%PATH%", "x.tmp", 30));
  EXPECT_FALSE(format_download_command(line, sizeof line, HOST_WINDOWS, folder, "https://h/a", "100%.tmp", 30));
  EXPECT_FALSE(format_download_command(line, sizeof line, HOST_WINDOWS, "D:\\1%\\system32",
                                       "https://h/a", "x.tmp", 30));
}

TEST(TemporaryPath, AppendsTmpAndChecksTheBuffer) {
  char buf[512];
  ASSERT_TRUE(format_temporary_path(buf, sizeof buf, "bin\\adb.exe"));
  EXPECT_STREQ(buf, "bin\\adb.exe.tmp");
  // 507 characters, plus ".tmp" and the terminating NUL, come to exactly 512. At 508 characters
  // the result would need 513.
  std::string at_limit(507, 'p');
  EXPECT_TRUE(format_temporary_path(buf, sizeof buf, at_limit.c_str()));
  std::string over(508, 'p');
  EXPECT_FALSE(format_temporary_path(buf, sizeof buf, over.c_str()));
}

// Size and rate are divided by 1024 separately: 1536 is 1.5 KB, and 553000 B/s is 540 KB/s.
// 1048575 bytes is still below 1 MiB, so it stays in KB even though it rounds to 1024.0. 2831155
// bytes is 2.7 MB. A rate of -1 prints the waiting text instead of a rate.
TEST(DownloadStatus, SizeAndRateInKilobytesOrMegabytes) {
  struct {
    unsigned long long bytes;
    long long rate;
    const char *want;
  } cases[] = {
    {0, 0, "正在下载 adb.exe  0.0 KB  0 KB/s"},
    {1536, 553000, "正在下载 adb.exe  1.5 KB  540 KB/s"},
    {1024 * 1024 - 1, 1024 * 1024 - 1, "正在下载 adb.exe  1024.0 KB  1024 KB/s"},
    {2831155, 1024 * 1024, "正在下载 adb.exe  2.7 MB  1.0 MB/s"},
    {2831155, -1, "正在下载 adb.exe  2.7 MB  等待服务器响应......"},
  };
  for (const auto &c : cases) {
    char buf[128];
    ASSERT_TRUE(format_download_status(buf, sizeof buf, "adb.exe", c.bytes, c.rate)) << c.want;
    EXPECT_STREQ(buf, c.want);
  }
  char small[16];
  // Sixteen bytes cannot hold the status text, so the call must fail.
  EXPECT_FALSE(format_download_status(small, sizeof small, "adb.exe", 0, 0));
}

// A transfer seen every 100 ms, as the watch sees it, under a 3 s window and
// 1024 bytes a second: (bytes a second while it runs, seconds it runs
// for, the second it is first judged too slow, or -1).
TEST(RateJudge, EndsOnlyWhatBringsTooLittleOverAWholeWindow) {
  struct {
    const char *what;
    unsigned long long rate;
    int seconds;
    int too_slow_at;
  } cases[] = {
    {"silent from the start: judged once a window has passed", 0, 20, 3},
    {"a trickle below the minimum", 500, 20, 3},
    {"just above the minimum, for long", 1100, 60, -1},
    {"a slow link that keeps coming", 15 * 1024, 400, -1},
  };
  for (const auto &c : cases) {
    rate_judge judge;
    start_rate_judge(&judge, 3, 1024);
    int judged_at = -1;
    // Bytes are cumulative at rate * ms / 1000 and are sampled every 100 ms. The loop stops at the
    // first judgement, and judged_at is the whole second of that sample. With a 3-second window,
    // silence is judged at the sample at 3000 ms, and 1100 B/s, just above 1024, is never judged.
    for (long long ms = 100; ms <= c.seconds * 1000LL && judged_at < 0; ms += 100)
      if (transfer_too_slow(&judge, c.rate * static_cast<unsigned long long>(ms) / 1000, ms))
        judged_at = static_cast<int>(ms / 1000);
    EXPECT_EQ(judged_at, c.too_slow_at) << c.what;
  }
}

TEST(RateJudge, ASilenceAfterAGoodStartEndsAWindowLater) {
  rate_judge judge;
  start_rate_judge(&judge, 3, 1024);
  long long ms = 0;
  // 10 s at 20 KB/s, then nothing more.
  for (ms = 100; ms <= 10000; ms += 100)
    ASSERT_FALSE(transfer_too_slow(&judge, 20480ULL * static_cast<unsigned long long>(ms) / 1000, ms));
  // The first loop leaves ms at 10100, and the byte count now stays at 204800 (10 s at 20480 B/s).
  // The ASSERT_LT stops an endless loop if no judgement ever comes.
  for (; !transfer_too_slow(&judge, 204800, ms); ms += 100)
    ASSERT_LT(ms, 20000);
  // Judged over a window of between 3 s and 3 s and a sixteenth.
  EXPECT_GE(ms, 13000);
  // The extra 100 ms allows for one sampling step on top of the window plus a sixteenth, which is
  // 187 ms.
  EXPECT_LE(ms, 13000 + 3000 / 16 + 100);
}

TEST(ServerAddresses, CarryTheHostAndTheFixedPaths) {
  char url[1024];
  ASSERT_TRUE(format_version_check_url(url, sizeof url));
  // VTR_DEVICE_ID is joined as a string literal, while the host and version are joined as strings.
  EXPECT_EQ(std::string(url),
            std::string("https://") + VTR_SETTING_DIST_HOST + "/vtr/fw/vercheck.php?dev=" VTR_DEVICE_ID "&ver=" +
                VTR_VERSION);
  ASSERT_TRUE(format_server_url(url, sizeof url, "/vtr/fw/bin/7z.exe"));
  EXPECT_EQ(std::string(url), std::string("https://") + VTR_SETTING_DIST_HOST + "/vtr/fw/bin/7z.exe");
}

TEST(LocalPath, UsesTheHostsSeparator) {
  char buf[32];
  ASSERT_TRUE(local_path(buf, sizeof buf, HOST_WINDOWS, "bin\\AdbWinApi.dll"));
  EXPECT_STREQ(buf, "bin\\AdbWinApi.dll");
  ASSERT_TRUE(local_path(buf, sizeof buf, HOST_POSIX, "bin\\AdbWinApi.dll"));
  EXPECT_STREQ(buf, "bin/AdbWinApi.dll");
  // A buffer of 5 bytes cannot hold "bin/7z.exe", so the call must fail.
  EXPECT_FALSE(local_path(buf, 5, HOST_POSIX, "bin\\7z.exe"));
}

TEST(HandOver, OnlyAnExceptionsCodeSoonAfterTheStartTakesTheOldBuildBack) {
  struct {
    unsigned code;
    long long ran_ms;
    int died;
  } cases[] = {
    {0xC0000005u, 300, 1},   // access violation
    {0xC0000135u, 0, 1},     // a DLL missing
    {0xC0000005u, 4999, 1},
    {0xC0000005u, 5000, 0},  // the user's run went on for a while
    {0xC000013Au, 300, 0},   // Ctrl+C or a closed window: the user ended it
    {0xBFFFFFFFu, 300, 0},
    {0, 300, 0},
    {1, 300, 0},
  };
  // In these cases only codes from 0xC0000000 up count, with 0xC000013A left out, and only when
  // the run lasted under 5000 ms: 4999 counts and 5000 does not. 0xBFFFFFFF sits just below that
  // range. The code is cast to int because exit statuses arrive signed.
  for (const auto &c : cases)
    EXPECT_EQ(new_build_died_at_start(static_cast<int>(c.code), c.ran_ms), c.died)
        << std::hex << c.code << " after " << std::dec << c.ran_ms << " ms";
}

TEST(WorkingFolder, ANetworkShareIsToldFromALocalPath) {
  struct {
    const char *path;
    int share;
  } cases[] = {
    {"\\\\server\\share\\Downloads", 1},
    {"\\\\server\\share", 1},
    {"//server/share", 1},
    {"\\\\?\\UNC\\server\\share", 1},
    {"C:\\Users\\me\\Downloads", 0},
    {"\\\\?\\C:\\Users", 0},
    {"\\\\.\\C:\\Users", 0},
    {"Z:\\", 0},
    {"/home/me", 0},
    {"\\", 0},
    {"", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(is_network_share_path(c.path), c.share) << c.path;
}

TEST(WorkingFolder, AFolderIsTooDeepWhenItsLongestFileWouldPassThePathLimit) {
  // "\bin\AdbWinUsbApi.dll.tmp" is 25 characters: a folder of 234 leaves
  // the path at 259, the limit.
  std::string c_234 = "C:\\" + std::string(231, 'a');
  // "C:\" plus 114 CJK characters is 117 UTF-16 units, though it is many more bytes. 117 more
  // ASCII characters bring it to 234, and 118 bring it to 235.
  std::string chinese_117 = "C:\\" + std::string();
  for (int i = 0; i < 114; ++i)
    chinese_117 += "卡";
  struct {
    std::string path;
    int deep;
  } cases[] = {
    {c_234, 0},
    {c_234 + "b", 1},
    {c_234 + "\\", 0},
    // One UTF-16 unit for each character, whatever its UTF-8 length; two
    // for one beyond the BMP.
    {chinese_117 + std::string(117, 'x'), 0},
    {chinese_117 + std::string(118, 'x'), 1},
    {"C:\\" + std::string(229, 'a') + "\xF0\x9F\x93\xB1", 0},
    {"C:\\" + std::string(230, 'a') + "\xF0\x9F\x93\xB1", 1},
    {"C:\\Users\\me\\Downloads", 0},
  };
  // The failure message prints the byte length, not the UTF-16 length that is judged.
  for (const auto &c : cases)
    EXPECT_EQ(folder_is_too_deep(c.path.c_str()), c.deep) << c.path.size();
}

TEST(DownloadFailure, EachCauseIsTheOneTheProgramCanTell) {
  // (how the command ended, its status, bytes seen, disk full, cause)
  struct {
    const char *name;
    host_kind host;
    command_end end;
    int status;
    unsigned long long bytes;
    int disk_full;
    download_failure want;
  } cases[] = {
    {"an error status", HOST_WINDOWS, COMMAND_ENDED, 1, 0, 0, DOWNLOAD_NO_ANSWER},
    {"a reset after part of the body", HOST_WINDOWS, COMMAND_ENDED, 1, 4096, 0, DOWNLOAD_CUT_SHORT},
    {"curl's short body", HOST_POSIX, COMMAND_ENDED, 18, 10, 0, DOWNLOAD_CUT_SHORT},
    {"no PowerShell", HOST_WINDOWS, COMMAND_ENDED, 9009, 0, 0, DOWNLOAD_NO_TOOL},
    {"no curl", HOST_POSIX, COMMAND_ENDED, 127, 0, 0, DOWNLOAD_NO_TOOL},
    {"127 from PowerShell is its own", HOST_WINDOWS, COMMAND_ENDED, 127, 0, 0, DOWNLOAD_NO_ANSWER},
    {"no interpreter", HOST_WINDOWS, COMMAND_NOT_STARTED, 1, 0, 0, DOWNLOAD_NO_TOOL},
    {"a full disk", HOST_WINDOWS, COMMAND_ENDED, 1, 65536, 1, DOWNLOAD_DISK_FULL},
    {"too slow, disk full or not", HOST_WINDOWS, COMMAND_TOO_SLOW, 1, 100, 1, DOWNLOAD_TOO_SLOW},
    {"a hung tool", HOST_POSIX, COMMAND_TIMED_OUT, 1, 0, 0, DOWNLOAD_TOO_SLOW},
    {"past its cap", HOST_WINDOWS, COMMAND_TOO_LARGE, 1, 1 << 30, 1, DOWNLOAD_PAST_BOUND},
  };
  for (const auto &c : cases)
    EXPECT_EQ(failed_transfer_cause(c.host, c.end, c.status, c.bytes, c.disk_full), c.want) << c.name;
}

TEST(DownloadFailure, AFullDiskIsToldByTheSpaceTheTransferStartedWith) {
  const unsigned long long MIB = 1024 * 1024;
  // (free at the start, most seen, what it may have grown unseen, free now,
  // full)
  struct {
    const char *name;
    unsigned long long at_start, most, unseen, now;
    int full;
  } cases[] = {
    {"the file filled the disk and was deleted", 3 * MIB, 3 * MIB - 100 * 1024, 300 * 1024, 3 * MIB, 1},
    {"seen last a few looks short of full", 3 * MIB, 2 * MIB + 700 * 1024, 400 * 1024, 3 * MIB, 1},
    {"a reset far from full", 500 * MIB, 4 * MIB, 400 * 1024, 500 * MIB, 0},
    {"an error status on a nearly full disk", 3 * MIB, 0, 0, 3 * MIB, 0},
    {"the partial file kept, the disk still full", 3 * MIB, 3 * MIB, 300 * 1024, 10 * 1024, 1},
    {"space not told at the start", UNKNOWN_SPACE, 3 * MIB, 300 * 1024, 3 * MIB, 0},
    {"space told at neither end", UNKNOWN_SPACE, 3 * MIB, 300 * 1024, UNKNOWN_SPACE, 0},
  };
  // In these cases the disk counts as full when the most seen, plus what may have grown unseen,
  // reaches the free space at the start. For example, 3 MiB - 100 KiB + 300 KiB is at least 3 MiB.
  // With no bytes seen, or no free-space figure at the start, the result is 0.
  for (const auto &c : cases)
    EXPECT_EQ(transfer_filled_disk(c.at_start, c.most, c.unseen, c.now), c.full) << c.name;
}

TEST(DownloadFailure, WhatAFileMayHaveGrownUnseen) {
  const unsigned long long KIB = 1024;
  // (largest growth between two looks, fastest growth and its time, when
  // the most was seen, when the file was seen gone, what it may have grown)
  struct {
    const char *name;
    unsigned long long largest;
    unsigned long long step;
    long long step_ms, most_ms, gone_ms;
    unsigned long long want;
  } cases[] = {
    {"never seen gone: two looks' growth", 200 * KIB, 200 * KIB, 100, 1500, -1, 400 * KIB},
    {"gone at the next look", 200 * KIB, 200 * KIB, 100, 1500, 1600, 400 * KIB},
    // A program held still for 1.3 s while the file grew at 2 KiB a ms
    // and was deleted.
    {"gone after a long pause", 200 * KIB, 200 * KIB, 100, 300, 1600, 2600 * KIB},
    {"nothing ever grew", 0, 0, 1, 0, 500, 0},
  };
  // With no gap, or a gap of a single look (1500 to 1600 ms), the allowance is two looks' growth,
  // 400 KiB. A 1300 ms gap at 2 KiB per ms allows 2600 KiB instead.
  for (const auto &c : cases)
    EXPECT_EQ(unseen_growth(c.largest, c.step, c.step_ms, c.most_ms, c.gone_ms), c.want) << c.name;
}

}  // namespace
