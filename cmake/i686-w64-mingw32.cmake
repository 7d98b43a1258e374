# SPDX-License-Identifier: Apache-2.0
# Cross toolchain for tarn.sys: i386 Windows NT kernel mode, built with
# Debian's mingw-w64 compilers against their DDK headers and kernel import
# libraries (packages gcc-mingw-w64-i686, g++-mingw-w64-i686).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TARN_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER ${TARN_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${TARN_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER ${TARN_MINGW_TRIPLE}-windres)
find_program(TARN_MINGW_OBJDUMP ${TARN_MINGW_TRIPLE}-objdump REQUIRED)
find_program(TARN_MINGW_NM ${TARN_MINGW_TRIPLE}-nm REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${TARN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# A kernel image links against the kernel alone: none of the Win32 import
# libraries CMake adds for Windows programs.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
