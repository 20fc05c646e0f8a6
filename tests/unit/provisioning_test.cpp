#include <gtest/gtest.h>

#include <string>

#include "front_end.h"
#include "provisioning/downloader.h"
#include "provisioning/self_update.h"

namespace {

TEST(DownloadCommand, WindowsKeepsThePowerShellLineByteForByte) {
  char line[512];
  ASSERT_TRUE(format_download_command(line, sizeof line, HOST_WINDOWS,
                                      "https://h/vtr/fw/vercheck.php?dev=A&ver=B",
                                      "vtr_installer.tmp.tmp"));
  EXPECT_STREQ(line,
               "powershell -Command \"$wc=New-Object Net.WebClient;"
               "$wc.Headers.Add('User-Agent','VTR/1.0');"
               "$wc.DownloadFile('https://h/vtr/fw/vercheck.php?dev=A&ver=B', "
               "'vtr_installer.tmp.tmp')\" >nul 2>&1");
}

TEST(DownloadCommand, PosixQuotesEveryByteForTheShell) {
  char line[512];
  ASSERT_TRUE(format_download_command(line, sizeof line, HOST_POSIX,
                                      "https://h/vtr/fw/vercheck.php?dev=A&ver=B",
                                      "bin/adb.exe.tmp"));
  EXPECT_STREQ(line,
               "curl -q -sSfL --proto-redir =https -A 'VTR/1.0' --connect-timeout 20 "
               "--speed-limit 1 --speed-time 30 -o 'bin/adb.exe.tmp' "
               "'https://h/vtr/fw/vercheck.php?dev=A&ver=B' >/dev/null 2>&1");
}

TEST(DownloadCommand, RefusesWhatWouldBreakOutOfTheQuotesOrNotFit) {
  char line[512];
  for (host_kind host : {HOST_POSIX, HOST_WINDOWS}) {
    EXPECT_FALSE(format_download_command(line, sizeof line, host, "https://h/a'b", "x.tmp"));
    EXPECT_FALSE(format_download_command(line, sizeof line, host, "https://h/a", "x'.tmp"));
    std::string long_url = "https://h/" + std::string(500, 'a');
    EXPECT_FALSE(format_download_command(line, sizeof line, host, long_url.c_str(), "x.tmp"));
  }
  EXPECT_FALSE(format_download_command(line, sizeof line, HOST_WINDOWS, "https://h/a\"b", "x.tmp"));
}

TEST(TemporaryPath, AppendsTmpAndChecksTheBuffer) {
  char buf[512];
  ASSERT_TRUE(format_temporary_path(buf, sizeof buf, "bin\\adb.exe"));
  EXPECT_STREQ(buf, "bin\\adb.exe.tmp");
  std::string at_limit(507, 'p');
  EXPECT_TRUE(format_temporary_path(buf, sizeof buf, at_limit.c_str()));
  std::string over(508, 'p');
  EXPECT_FALSE(format_temporary_path(buf, sizeof buf, over.c_str()));
}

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
  EXPECT_FALSE(format_download_status(small, sizeof small, "adb.exe", 0, 0));
}

TEST(ServerAddresses, CarryTheHostAndTheFixedPaths) {
  char url[1024];
  ASSERT_TRUE(format_version_check_url(url, sizeof url));
  EXPECT_EQ(std::string(url),
            std::string("https://") + VTR_SETTING_DIST_HOST + "/vtr/fw/vercheck.php?dev=ZTE_F30BPRO_SW&ver=" +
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
  EXPECT_FALSE(local_path(buf, 5, HOST_POSIX, "bin\\7z.exe"));
}

}  // namespace
