# Cross-build for 64-bit Windows with MinGW-w64 (POSIX threads variant).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KELVORA_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KELVORA_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KELVORA_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KELVORA_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KELVORA_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Tests and tools run under Wine; the test script sets the prefix and the display.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
