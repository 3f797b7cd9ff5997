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
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  tarvosel_warnings(${name})
  if(WIN32)
    tarvosel_add_wine_test(${name})
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS "${A_LABELS}" DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Filled in by the Windows build: runs one test executable under Wine.
function(tarvosel_add_wine_test name)
  add_test(NAME ${name} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS wine)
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
  if(WIN32 OR TARVOSEL_FUZZ)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  tarvosel_warnings(${name})
endfunction()
