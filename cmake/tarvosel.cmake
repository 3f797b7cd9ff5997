# Helpers every package's CMakeLists.txt uses, so that a package states only
# its sources and what it links.

set(TARVOSEL_IS_WINDOWS ${WIN32})

function(tarvosel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wno-missing-field-initializers)
  if(TARVOSEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tarvosel_library(<pkg> SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...]
#                  [DEPS ...] [LINUX_DEPS ...] [WINDOWS_DEPS ...])
# Makes the static library tarvosel_<pkg> with the alias tarvosel::<pkg>.
function(tarvosel_library pkg)
  cmake_parse_arguments(A "" "" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS;LINUX_DEPS;WINDOWS_DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  set(deps ${A_DEPS})
  if(WIN32)
    list(APPEND srcs ${A_WINDOWS_SOURCES})
    list(APPEND deps ${A_WINDOWS_DEPS})
  else()
    list(APPEND srcs ${A_LINUX_SOURCES})
    list(APPEND deps ${A_LINUX_DEPS})
  endif()
  add_library(tarvosel_${pkg} STATIC ${srcs})
  add_library(tarvosel::${pkg} ALIAS tarvosel_${pkg})
  target_include_directories(tarvosel_${pkg} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tarvosel_${pkg} PUBLIC ${deps} Threads::Threads)
  tarvosel_warnings(tarvosel_${pkg})
endfunction()

# tarvosel_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [LINUX_ONLY])
# A GoogleTest executable registered with ctest. Unit tests default to the
# label "unit"; in the Windows build the same executable runs under Wine with
# the label "wine". LINUX_ONLY marks tests that exercise a Linux stand-in.
function(tarvosel_test name)
  cmake_parse_arguments(A "LINUX_ONLY" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(TARVOSEL_FUZZ)
    return()
  endif()
  if(WIN32 AND A_LINUX_ONLY)
    return()
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(WIN32 AND name IN_LIST TARVOSEL_WINDOWS_EXCLUDE)
    message(STATUS "Windows build: leaving out ${name} (TARVOSEL_WINDOWS_EXCLUDE)")
    return()
  endif()
  if(NOT TARGET tarvosel_test_main)
    # GoogleTest's main plus a watchdog that ends an executable whose test
    # hangs, naming the test (tests/support/watchdog_main.cpp).
    add_library(tarvosel_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/watchdog_main.cpp)
    target_link_libraries(tarvosel_test_main PUBLIC GTest::gtest Threads::Threads)
    # Test helpers next to it (tests/support/log_capture.h) are included from
    # the source root by every test executable.
    target_include_directories(tarvosel_test_main PUBLIC ${PROJECT_SOURCE_DIR})
    tarvosel_warnings(tarvosel_test_main)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock tarvosel_test_main Threads::Threads)
  tarvosel_warnings(${name})
  if(WIN32)
    tarvosel_add_wine_test(${name})
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS "${A_LABELS}" DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# ---- Windows build -------------------------------------------------------
# The Windows stage builds only the targets these two collect (test
# executables and the programs), never tools or the default "all".
# TARVOSEL_WINDOWS_EXCLUDE names test executables or programs that are left
# out of the Windows build, for a package that does not build there yet.
set(TARVOSEL_WINDOWS_EXCLUDE "" CACHE STRING
    "Test executables and programs left out of the Windows build (;-list)")
if(WIN32 AND NOT TARGET windows-tests)
  add_custom_target(windows-tests)
  add_custom_target(windows-programs)
  # One throwaway Wine prefix per build folder; the Windows stage wipes and
  # re-creates it before the tests run.
  set(TARVOSEL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH
      "Wine prefix the Windows tests run in")
endif()

# Runs one test executable under Wine (through the toolchain's emulator
# wrapper, which exits 77 when Wine is missing: ctest shows a skip). The whole
# executable is one ctest test: each Wine start costs a second or more.
function(tarvosel_add_wine_test name)
  add_dependencies(windows-tests ${name})
  # COMMAND names the target so that ctest prefixes the emulator (wine-run.sh).
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES
    LABELS wine
    SKIP_RETURN_CODE 77
    TIMEOUT 300
    ENVIRONMENT "WINEPREFIX=${TARVOSEL_WINEPREFIX};WINEDEBUG=-all")
endfunction()

# What each shipped program needs from the Windows build: its manifest and
# the system libraries its own sources call (packages bring their own through
# WINDOWS_DEPS). tarvosel needs administrator rights (the diversion driver)
# and long paths; tarvosel-overlay is per-monitor-v2 DPI aware and links only
# against the system's libraries.
set(_tarvosel_manifest_tarvosel "${CMAKE_CURRENT_LIST_DIR}/../cmd/tarvosel/tarvosel.manifest")
set(_tarvosel_syslibs_tarvosel user32 shell32 advapi32 ole32 ws2_32)
set(_tarvosel_manifest_tarvosel-overlay "${CMAKE_CURRENT_LIST_DIR}/../renderer/tarvosel-overlay.manifest")
set(_tarvosel_syslibs_tarvosel-overlay user32 gdi32 ole32 d3d11 dxgi d2d1 dwrite dcomp dwmapi uuid dxguid)

# tarvosel_program(<name> SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...]
#                  [DEPS ...] [WINDOWS_LIBS ...] [MANIFEST <file>])
# One of the shipped programs (tarvosel, tarvosel-overlay). On Windows it is
# a GUI-subsystem executable with the wide entry point (wWinMain, -municode)
# and its application manifest embedded as resource 1, linked statically so
# that it imports system DLLs only: the libraries listed above for the
# program plus WINDOWS_LIBS. MANIFEST replaces the program's own manifest.
# On Linux it is a plain executable built from SOURCES and LINUX_SOURCES.
# Either way it lands in <build>/bin.
function(tarvosel_program name)
  cmake_parse_arguments(A "" "MANIFEST" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS;WINDOWS_LIBS" ${ARGN})
  if(TARVOSEL_FUZZ)
    return()
  endif()
  if(WIN32)
    if(name IN_LIST TARVOSEL_WINDOWS_EXCLUDE)
      message(STATUS "Windows build: leaving out ${name} (TARVOSEL_WINDOWS_EXCLUDE)")
      return()
    endif()
    set(srcs ${A_SOURCES} ${A_WINDOWS_SOURCES})
    set(manifest "${A_MANIFEST}")
    if(NOT manifest)
      set(manifest "${_tarvosel_manifest_${name}}")
    endif()
    if(manifest)
      get_filename_component(manifest "${manifest}" ABSOLUTE)
      # 1 = CREATEPROCESS_MANIFEST_RESOURCE_ID, 24 = RT_MANIFEST
      set(rc "${CMAKE_CURRENT_BINARY_DIR}/${name}_manifest.rc")
      file(CONFIGURE OUTPUT "${rc}" CONTENT "1 24 \"${manifest}\"\n")
      set_property(SOURCE "${rc}" APPEND PROPERTY OBJECT_DEPENDS "${manifest}")
      list(APPEND srcs "${rc}")
    endif()
    add_executable(${name} WIN32 ${srcs})
    target_link_options(${name} PRIVATE -municode)
    target_link_libraries(${name} PRIVATE ${A_DEPS} ${_tarvosel_syslibs_${name}} ${A_WINDOWS_LIBS})
    add_dependencies(windows-programs ${name})
  else()
    add_executable(${name} ${A_SOURCES} ${A_LINUX_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  endif()
  # Both programs land in one folder: the tray program starts the renderer
  # from beside its own executable.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  tarvosel_warnings(${name})
endfunction()

# tarvosel_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target, built only
# in the fuzz configuration (clang with -fsanitize=fuzzer). Packages declare
# their fuzz targets (sources in fuzz/) and benchmarks (sources in bench/) in
# their own CMakeLists.txt.
function(tarvosel_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARVOSEL_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# tarvosel_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program
# (Linux build only). Benchmarks report; they never assert on time.
function(tarvosel_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(WIN32 OR TARVOSEL_FUZZ OR NOT TARVOSEL_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  tarvosel_warnings(${name})
endfunction()
