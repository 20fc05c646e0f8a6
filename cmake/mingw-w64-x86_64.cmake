# Cross build of the Windows program with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix); target programs run under Wine.
# The Windows presets of CMakePresets.json name it (cmake --preset windows).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
# The posix thread model: GoogleTest and the C++ runtime need its threads.
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# The same sources give the same exe in any folder at any time: no link time
# stamp in the PE header (which also keeps its checksum fixed), and no build
# folder in the objects.
get_filename_component(VTR_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# Quoted: the flags reach a shell, and a folder's name may hold a blank.
set(CMAKE_C_FLAGS_INIT "\"-ffile-prefix-map=${VTR_SOURCE_ROOT}/=\" \"-ffile-prefix-map=${CMAKE_BINARY_DIR}/=\"")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and GoogleTest's discovery) run under Wine with a prefix of
# the build's own, so that nothing depends on the user's ~/.wine.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
