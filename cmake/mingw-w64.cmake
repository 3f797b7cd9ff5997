# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread and std::jthread work), everything linked statically: the
# programs and test executables import system DLLs only.
#
# OpenSSL and GoogleTest for Windows come from caches that
# scripts/build-openssl-mingw.sh and scripts/build-gtest-mingw.sh fill,
# under $TARVOSEL_CACHE (default /var/cache/tarvosel).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVOSEL_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVOSEL_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVOSEL_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVOSEL_MINGW_HOST}-windres)
set(CMAKE_AR ${TARVOSEL_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARVOSEL_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{TARVOSEL_CACHE} AND NOT "$ENV{TARVOSEL_CACHE}" STREQUAL "")
  set(TARVOSEL_CACHE "$ENV{TARVOSEL_CACHE}")
else()
  set(TARVOSEL_CACHE /var/cache/tarvosel)
endif()
# try_compile projects inherit the toolchain but not the cache; pass it on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVOSEL_CACHE)

set(CMAKE_FIND_ROOT_PATH
  /usr/${TARVOSEL_MINGW_HOST}
  ${TARVOSEL_CACHE}/openssl-mingw
  ${TARVOSEL_CACHE}/gtest-mingw)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${TARVOSEL_CACHE}/openssl-mingw)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(GTest_DIR ${TARVOSEL_CACHE}/gtest-mingw/lib/cmake/GTest CACHE PATH "")

# -O2 rather than CMake's -O3: g++ 12 at -O3 reports a false -Wrestrict
# inside std::string (GCC bug 105651), which -Werror turns into a failure.
# (Cache entries: the platform files append -O3 to the _INIT variables.)
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

# -static takes libstdc++, libgcc and winpthread into the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Static libcrypto needs these; as import libraries they add an import only
# when something actually calls into them.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "-lws2_32 -lcrypt32 -lbcrypt -lkernel32 -luser32 -lgdi32 -ladvapi32")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "${CMAKE_C_STANDARD_LIBRARIES_INIT}")

# Windows 10 is the oldest system we run on, so the headers declare the
# per-monitor DPI and long-path APIs; NOMINMAX keeps std::min and std::max
# usable next to <windows.h>.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNOMINMAX")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")

# ctest runs the test executables under Wine through this wrapper; it reports
# a skip when Wine is not installed.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
