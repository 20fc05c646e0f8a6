// A whole DLL for the device tool's two library files, which the unpinned
// Windows build takes only as complete DLL images. Nothing loads it.
extern "C" __declspec(dllexport) int vtr_fake_library(void) {
  return 1;
}
