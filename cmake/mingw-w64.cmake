# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix threads) and runs the results
# under Wine, so ctest and test discovery work on the build machine.
#
# DRAVLIK_MINGW_PREFIX (environment or -D) names the prefix of the static third-party libraries
# that scripts/setup/windows-deps.sh builds (OpenSSL, c-ares, GoogleTest).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar)
set(CMAKE_RANLIB ${triple}-ranlib)

if(NOT DRAVLIK_MINGW_PREFIX)
  if(DEFINED ENV{DRAVLIK_MINGW_PREFIX})
    set(DRAVLIK_MINGW_PREFIX $ENV{DRAVLIK_MINGW_PREFIX})
  else()
    set(DRAVLIK_MINGW_PREFIX /var/cache/dravlik-mingw)
  endif()
endif()
set(DRAVLIK_MINGW_PREFIX ${DRAVLIK_MINGW_PREFIX} CACHE PATH "prefix of the static Windows dependencies")

# Look for libraries and headers only in the mingw sysroot and our prefix, never in the host's
# /usr; programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${DRAVLIK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/wine)
