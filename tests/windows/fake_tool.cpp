// One stand-in for every outside program that the Windows build starts: it
// behaves as the tool whose name it is copied under.
//   adb.exe         records its arguments and reads the scenario in the
//                   vocabulary of tests/support/scratch.py: "devices" prints
//                   listing.N for the N-th listing, else listing; call k
//                   (counting every call of the tool, from 1) exits with the
//                   status in status.k, else in status, else 0; it hangs
//                   with hang.k (it writes what that file holds, then
//                   lingers with a child of its own that holds its output
//                   open), and leaves a server behind with server.k: a
//                   child that lingers for the seconds in the file, started
//                   as the real tool starts its server (its own three
//                   standard handles made non-inheritable, every other
//                   inheritable handle handed on); "linger" keeps running,
//                   as a device-tool server does, until a file
//                   "stop-lingering" appears (60 s at most)
//   powershell.exe  records its command line; serves DownloadFile from a
//                   folder into a file it makes first and holds open,
//                   shared for reading alone, as WebClient does: in twenty
//                   even pieces over the seconds in "<name>.slow" beside
//                   it, half then nothing for the seconds in "<name>.stall"
//                   and then the rest (the distribution server's stand-in
//                   reads both words so too), half and a failure with
//                   "<name>.cut" (a reset, the half there for a second); a
//                   file missing there is a failure (an error status); a
//                   failed transfer (a write that does not fit too) closes
//                   and deletes its file and exits with 1, as WebClient
//                   and PowerShell do;
//                   with a file "powershell-exit" there, it does nothing
//                   and exits with the status it holds; with
//                   "powershell-start-ms", it first waits that long
//   scanner.exe     resident security software: opens each file it is
//                   asked to (a file "hold-request-<id>.txt" holding its
//                   full path) or sees appear (a full path a line in
//                   scan-watch.txt, each once) for reading, without letting
//                   it be renamed or deleted, for the milliseconds in
//                   scan-hold-ms.txt (1000 without it), letting nobody
//                   read it either with a file "scan-share-none"; answers a request
//                   with "hold-taken-<id>.txt", marks a watched file's hold
//                   with "holding-<n>.txt" (n from 1, in scan-watch.txt's
//                   order), appends each held file's name to holds.log,
//                   and ends when "stop-scanning" appears (300 s at most).
//                   With a file "scan" there, PowerShell asks it to hold
//                   each file it wrote whole, and waits for the answer,
//                   as a scanner opens a new file when it is closed
//   any other name  a build of the program: records that it was started,
//                   prints "build started", stays for the seconds in
//                   build-seconds.txt and exits with the status in
//                   build-status.txt (0xC0000005 and the like: a crash)
// The folder named by VTR_FAKE_DIR holds the scenario and the record
// (calls.log, one JSON object a line, in the order the calls came). With a
// file "ctrl-c" there, "adb devices" first sends the console Ctrl+C. With a
// file "retitle" there, each call then sets the console title to
// "retitled by <tool>", as the Windows command interpreter does to the
// title while it runs a command. Each call also records the hand-over mark
// it was started with (VTR_HANDED_OVER), or null. With a file "read-input"
// there, the device tool and PowerShell first read their standard input to
// its end, as tools are known to do, and record how many bytes they got
// ("input"; null without the file). A process that lingers
// rewrites alive-<pid>.txt every 100 ms, so that a test can tell whether it
// still runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>
#include <windows.h>
#include <shellapi.h>

#include "let_go_later.h"

namespace {

std::string utf8_of(const wchar_t *text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0)
    return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring wide_of(const std::string &text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0)
    return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string fake_dir(void) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(L"VTR_FAKE_DIR", buf, 1024);
  if (n == 0 || n >= 1024)
    return std::string();
  return utf8_of(buf);
}

int read_file(const std::string &path, std::string *out) {
  FILE *f = _wfopen(wide_of(path).c_str(), L"rb");
  if (!f)
    return 0;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    out->append(buf, n);
  fclose(f);
  return 1;
}

int write_file(const std::string &path, const std::string &data, const wchar_t *mode) {
  FILE *f = _wfopen(wide_of(path).c_str(), mode);
  if (!f)
    return 0;
  int ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

// Name of this executable without folder and extension, in lower case.
std::string own_name(void) {
  wchar_t buf[1024];
  DWORD n = GetModuleFileNameW(NULL, buf, 1024);
  if (n == 0 || n >= 1024)
    return std::string();
  std::string path = utf8_of(buf);
  size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos)
    name.resize(dot);
  for (char &c : name)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return name;
}

std::vector<std::string> arguments(void) {
  std::vector<std::string> out;
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i)
    out.push_back(utf8_of(argv[i]));
  if (argv)
    LocalFree(argv);
  return out;
}

std::string console_title(void) {
  wchar_t buf[512];
  buf[0] = L'\0';
  if (GetConsoleTitleW(buf, 512) == 0)
    return std::string();
  return utf8_of(buf);
}

std::string hand_over_mark(void) {
  wchar_t buf[256];
  DWORD n = GetEnvironmentVariableW(L"VTR_HANDED_OVER", buf, 256);
  if (n == 0 || n >= 256)
    return "null";
  return json_string(utf8_of(buf));
}

std::string current_folder(void) {
  wchar_t buf[1024];
  DWORD n = GetCurrentDirectoryW(1024, buf);
  if (n == 0 || n >= 1024)
    return std::string();
  return utf8_of(buf);
}

// Reads standard input to its end: the number of bytes it held.
long long read_all_input(void) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  long long total = 0;
  char buf[4096];
  DWORD got;
  while (in && in != INVALID_HANDLE_VALUE && ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0)
    total += got;
  return total;
}

void record(const std::string &dir, const std::string &tool, const std::vector<std::string> &args,
            long long input) {
  std::string line = "{\"tool\": " + json_string(tool) +
                     ", \"cmdline\": " + json_string(utf8_of(GetCommandLineW())) +
                     ", \"argv\": [";
  for (size_t i = 0; i < args.size(); ++i)
    line += (i ? ", " : "") + json_string(args[i]);
  line += "], \"cwd\": " + json_string(current_folder()) +
          ", \"title\": " + json_string(console_title()) +
          ", \"mark\": " + hand_over_mark() +
          ", \"input\": " + (input < 0 ? std::string("null") : std::to_string(input)) + "}\n";
  write_file(dir + "\\calls.log", line, L"ab");
}

int count_calls(const std::string &dir, const std::string &needle) {
  std::string log;
  if (!read_file(dir + "\\calls.log", &log))
    return 0;
  int count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

const int HANG_SECONDS = 300;

// Stays for `seconds`, showing that it is alive.
void stay_alive(const std::string &dir, int seconds) {
  std::string beat = dir + "\\alive-" + std::to_string(GetCurrentProcessId()) + ".txt";
  ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
  while (GetTickCount64() < until) {
    write_file(beat, std::to_string(GetTickCount64()), L"wb");
    Sleep(100);
  }
}

// Starts this program again as "--linger SECONDS", with every inheritable
// handle of this process: a hung call's child holds its standard output
// among them; a server does not, since the real tool takes its own three
// standard handles out first, and holds only what else it was handed.
void start_lingering_child(int seconds, int as_server) {
  wchar_t self[1024];
  DWORD n = GetModuleFileNameW(NULL, self, 1024);
  if (n == 0 || n >= 1024)
    return;
  std::wstring line = L"\"" + std::wstring(self) + L"\" --linger " + std::to_wstring(seconds);
  STARTUPINFOW si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (as_server) {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
      SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
  }
  if (CreateProcessW(self, &line[0], nullptr, nullptr, TRUE, as_server ? DETACHED_PROCESS : 0,
                     nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

// The device tool, reading the scenario that tests/support/scratch.py writes.
int fake_adb(const std::string &dir, const std::vector<std::string> &args) {
  if (args.size() == 1 && args[0] == "linger") {
    std::string ignored;
    for (int i = 0; i < 600 && !read_file(dir + "\\stop-lingering", &ignored); ++i)
      Sleep(100);
    return 0;
  }
  int call = count_calls(dir, "\"tool\": \"adb\"");
  std::string text;
  if (read_file(dir + "\\server." + std::to_string(call), &text))
    start_lingering_child(atoi(text.c_str()), 1);
  if (read_file(dir + "\\hang." + std::to_string(call), &text)) {
    _setmode(_fileno(stdout), _O_BINARY);
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
    // Long enough for any test; a test that fails leaves nothing for good.
    start_lingering_child(HANG_SECONDS, 0);
    stay_alive(dir, HANG_SECONDS);
    return 0;
  }
  std::string status;
  int code = read_file(dir + "\\status." + std::to_string(call), &status) || read_file(dir + "\\status", &status)
                 ? atoi(status.c_str())
                 : 0;
  if (args.size() != 1 || args[0] != "devices")
    return code;
  std::string ignored;
  if (read_file(dir + "\\ctrl-c", &ignored)) {
    // As if the user pressed Ctrl+C while the listing is read: every
    // process on the console gets it. Those that survive see the listing.
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    Sleep(2000);
  }
  int n = count_calls(dir, "\"argv\": [\"devices\"]");
  std::string listing;
  if (!read_file(dir + "\\listing." + std::to_string(n), &listing))
    read_file(dir + "\\listing", &listing);
  _setmode(_fileno(stdout), _O_BINARY);
  fwrite(listing.data(), 1, listing.size(), stdout);
  return code;
}

// Asks the scanner to hold the file at `path` (as the transfer left it) and
// waits, 10 s at most, until it does.
void request_hold(const std::string &dir, const std::string &path) {
  wchar_t full[1024];
  DWORD n = GetFullPathNameW(wide_of(path).c_str(), 1024, full, nullptr);
  if (n == 0 || n >= 1024)
    return;
  std::string id = std::to_string(GetCurrentProcessId());
  std::string draft = dir + "\\hold-draft-" + id + ".txt";
  // Whole when it appears under the name the scanner looks for.
  if (!write_file(draft, utf8_of(full), L"wb") ||
      !MoveFileW(wide_of(draft).c_str(), wide_of(dir + "\\hold-request-" + id + ".txt").c_str()))
    return;
  std::string ignored;
  for (int i = 0; i < 1000 && !read_file(dir + "\\hold-taken-" + id + ".txt", &ignored); ++i)
    Sleep(10);
}

// Opens `path` as a scanner does and lets go of it `ms` later, on a thread
// of its own. 1 when it could be opened.
int hold_file(const std::string &dir, const std::string &path, DWORD ms, DWORD share) {
  HANDLE file = CreateFileW(wide_of(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 0;
  size_t slash = path.find_last_of("\\/");
  write_file(dir + "\\holds.log", path.substr(slash == std::string::npos ? 0 : slash + 1) + "\n", L"ab");
  HANDLE thread = let_go_later(file, ms);
  if (thread)
    CloseHandle(thread);
  return 1;
}

int fake_scanner(const std::string &dir) {
  std::string text;
  DWORD ms = read_file(dir + "\\scan-hold-ms.txt", &text) ? static_cast<DWORD>(atoi(text.c_str())) : 1000;
  std::vector<std::string> watched;
  if (read_file(dir + "\\scan-watch.txt", &text)) {
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      watched.push_back(text.substr(start, end - start));
  }
  // Some security products let nobody read a file while they look at it.
  DWORD share = read_file(dir + "\\scan-share-none", &text) ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  std::vector<int> seen(watched.size(), 0);
  ULONGLONG until = GetTickCount64() + 300000;
  while (GetTickCount64() < until && !read_file(dir + "\\stop-scanning", &text)) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide_of(dir + "\\hold-request-*.txt").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::string request = utf8_of(found.cFileName);
        std::string id = request.substr(strlen("hold-request-"));
        std::string path;
        if (read_file(dir + "\\" + request, &path)) {
          hold_file(dir, path, ms, share);
          MoveFileW(wide_of(dir + "\\" + request).c_str(), wide_of(dir + "\\hold-taken-" + id).c_str());
        }
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    for (size_t i = 0; i < watched.size(); ++i) {
      if (!seen[i] && hold_file(dir, watched[i], ms, share)) {
        seen[i] = 1;
        write_file(dir + "\\holding-" + std::to_string(i + 1) + ".txt", "", L"wb");
      }
    }
    Sleep(1);
  }
  return 0;
}

// Writes all of `data` through `file`; 0 when it does not all fit.
int put(HANDLE file, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD wrote = 0;
    DWORD chunk = static_cast<DWORD>(data.size() - done < (1u << 20) ? data.size() - done : (1u << 20));
    if (!WriteFile(file, data.data() + done, chunk, &wrote, nullptr) || wrote == 0)
      return 0;
    done += wrote;
  }
  return 1;
}

// What WebClient.DownloadFile does when its transfer fails: it closes its
// file and deletes it, and PowerShell exits with 1.
int failed_transfer(HANDLE file, const std::string &target) {
  CloseHandle(file);
  DeleteFileW(wide_of(target).c_str());
  return 1;
}

// DownloadFile('URL', 'PATH'): the file below server\ at the URL's path
// (query left out) is copied to PATH. A missing file is a failed transfer,
// which, as every failed transfer, leaves no file behind.
int fake_powershell(const std::string &dir) {
  std::string code;
  if (read_file(dir + "\\powershell-exit", &code))
    return atoi(code.c_str());
  // PowerShell's own start-up, before it can write.
  if (read_file(dir + "\\powershell-start-ms", &code))
    Sleep(static_cast<DWORD>(atoi(code.c_str())));
  std::string line = utf8_of(GetCommandLineW());
  const std::string open = "DownloadFile('";
  const std::string middle = "', '";
  size_t at = line.find(open);
  if (at == std::string::npos)
    return 2;
  size_t url_start = at + open.size();
  size_t url_end = line.find(middle, url_start);
  if (url_end == std::string::npos)
    return 2;
  size_t path_start = url_end + middle.size();
  size_t path_end = line.find('\'', path_start);
  if (path_end == std::string::npos)
    return 2;
  std::string url = line.substr(url_start, url_end - url_start);
  std::string target = line.substr(path_start, path_end - path_start);

  size_t scheme = url.find("://");
  size_t path_at = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  if (path_at == std::string::npos)
    return 2;
  std::string path = url.substr(path_at);
  path.resize(path.find('?') == std::string::npos ? path.size() : path.find('?'));
  for (char &c : path)
    if (c == '/')
      c = '\\';

  // WebClient.DownloadFile opens its file (a new one, shared for reading
  // alone) before it connects, writes what comes through that one handle,
  // and when the transfer fails closes and deletes it, whatever had come: a
  // failed transfer leaves no file. PowerShell then exits with 1.
  HANDLE file = CreateFileW(wide_of(target).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 1;
  std::string body;
  if (!read_file(dir + "\\server" + path, &body)) {
    // An error status brings no body.
    return failed_transfer(file, target);
  }
  std::string ignored;
  std::string stall;
  std::string pieces;
  size_t half = body.size() / 2;
  if (read_file(dir + "\\server" + path + ".cut", &ignored)) {
    // A connection reset halfway, after the first half came over a second,
    // as a transfer's bytes come.
    put(file, body.substr(0, half));
    Sleep(1000);
    return failed_transfer(file, target);
  } else if (read_file(dir + "\\server" + path + ".stall", &stall)) {
    // Half now, the rest after the wait: a transfer still under way.
    if (!put(file, body.substr(0, half)))
      return failed_transfer(file, target);
    stay_alive(dir, atoi(stall.c_str()));
    if (!put(file, body.substr(half)))
      return failed_transfer(file, target);
  } else if (read_file(dir + "\\server" + path + ".slow", &pieces)) {
    // Twenty even pieces over the seconds given: a slow link that keeps
    // coming. A piece that does not fit (a full disk) fails the transfer.
    const size_t count = 20;
    size_t step = (body.size() + count - 1) / count;
    for (size_t offset = 0; offset < body.size(); offset += step) {
      if (!put(file, body.substr(offset, step)))
        return failed_transfer(file, target);
      Sleep(static_cast<DWORD>(atoi(pieces.c_str()) * 1000 / static_cast<int>(count)));
    }
  } else if (!put(file, body)) {
    return failed_transfer(file, target);
  }
  CloseHandle(file);
  if (read_file(dir + "\\scan", &ignored))
    request_hold(dir, target);
  return 0;
}

// A build that was handed over: it shows that it writes into the same
// output as the program, after it, and ends with a status of the scenario's.
int fake_build(const std::string &dir) {
  _setmode(_fileno(stdout), _O_BINARY);
  fputs("build started\r\n", stdout);
  fflush(stdout);
  std::string text;
  if (read_file(dir + "\\build-seconds.txt", &text))
    Sleep(static_cast<DWORD>(atoi(text.c_str())) * 1000);
  return read_file(dir + "\\build-status.txt", &text) ? static_cast<int>(strtoul(text.c_str(), nullptr, 0)) : 0;
}

}  // namespace

int main(void) {
  std::string dir = fake_dir();
  if (dir.empty())
    return 3;
  std::string name = own_name();
  std::vector<std::string> args = arguments();
  if (args.size() == 2 && args[0] == "--linger") {
    stay_alive(dir, atoi(args[1].c_str()));
    return 0;
  }
  // Not a call of the program's: nothing is recorded.
  if (name == "scanner")
    return fake_scanner(dir);
  const char *tool = name == "adb" || name == "powershell" ? name.c_str() : "build";
  std::string ignored;
  long long input = -1;
  if (std::string(tool) != "build" && read_file(dir + "\\read-input", &ignored))
    input = read_all_input();
  record(dir, tool, args, input);
  if (read_file(dir + "\\retitle", &ignored))
    SetConsoleTitleW(wide_of(std::string("retitled by ") + tool).c_str());

  if (name == "adb")
    return fake_adb(dir, args);
  if (name == "powershell")
    return fake_powershell(dir);
  return fake_build(dir);
}
