# Shared build settings for our own targets. Third-party headers never see these flags.

add_library(dravlik_warnings INTERFACE)
target_compile_options(dravlik_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

add_library(dravlik_settings INTERFACE)
if(DRAVLIK_SANITIZE)
  target_compile_options(dravlik_settings INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(dravlik_settings INTERFACE -fsanitize=address,undefined)
endif()

# dravlik_add_library(<name> SOURCES ... [DEPS ...])
# One library per folder; <name> is also the include root relative to the repo top.
function(dravlik_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE dravlik_warnings dravlik_settings)
endfunction()

# dravlik_add_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest executable per module; each test case becomes its own CTest test.
function(dravlik_add_test name)
  if(NOT DRAVLIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    dravlik_warnings dravlik_settings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}")
endfunction()

# dravlik_add_benchmark(<name> SOURCES ... [DEPS ...])
# A Google Benchmark executable; built with the benchmarks, never run by the tests.
function(dravlik_add_benchmark name)
  if(NOT DRAVLIK_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark dravlik_warnings
    dravlik_settings)
endfunction()
