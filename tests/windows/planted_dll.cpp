// A DLL named like one of the system's, as a web page could drop it beside
// the program: when anything loads it, it leaves the file
// "planted-dll-loaded" in the folder named by VTR_FAKE_DIR. It exports
// nothing, so a program that imported it would not even start.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH)
    return TRUE;
  wchar_t path[1024];
  DWORD n = GetEnvironmentVariableW(L"VTR_FAKE_DIR", path, 1000);
  if (n == 0 || n >= 1000)
    return TRUE;
  lstrcatW(path, L"\\planted-dll-loaded");
  HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (marker != INVALID_HANDLE_VALUE)
    CloseHandle(marker);
  return TRUE;
}
