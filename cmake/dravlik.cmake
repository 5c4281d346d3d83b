# Shared build settings for our own targets. Third-party headers never see these flags.

# Platform code keeps one source per operating system family, os_posix.cpp or os_windows.cpp,
# behind a common header; DRAVLIK_OS picks which one a library builds.
if(WIN32)
  set(DRAVLIK_OS windows)
else()
  set(DRAVLIK_OS posix)
endif()

add_library(dravlik_warnings INTERFACE)
target_compile_options(dravlik_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# Only with g++ and never with a sanitizer: the sanitizers' instrumentation makes g++ warn about
# code that is fine (its own documentation advises against -Werror there), and clang's set of
# warnings differs from the one this code is kept clean for.
if(DRAVLIK_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT DRAVLIK_SANITIZE
   AND NOT DRAVLIK_SANITIZE_THREAD AND NOT DRAVLIK_FUZZ)
  target_compile_options(dravlik_warnings INTERFACE -Werror)
endif()

add_library(dravlik_settings INTERFACE)
if(DRAVLIK_SANITIZE AND DRAVLIK_SANITIZE_THREAD OR DRAVLIK_FUZZ AND DRAVLIK_SANITIZE_THREAD)
  # Their run-time libraries both own the process's memory map; one build can have only one.
  message(FATAL_ERROR "DRAVLIK_SANITIZE_THREAD cannot be combined with DRAVLIK_SANITIZE or DRAVLIK_FUZZ")
endif()
if(DRAVLIK_SANITIZE)
  target_compile_options(dravlik_settings INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(dravlik_settings INTERFACE -fsanitize=address,undefined)
elseif(DRAVLIK_SANITIZE_THREAD)
  # -Wno-tsan: g++ warns that ThreadSanitizer does not model std::atomic_thread_fence, which
  # Boost.Asio's headers use. Fences order only the atomics around them, which TSan does see,
  # so a race it would miss there is one it reports on those atomics' users instead. The
  # uninstrumented libraries (OpenSSL, c-ares, zlib, libstdc++) synchronise mostly through
  # pthread calls, which TSan intercepts; where OpenSSL does not, scripts/test/tsan.supp says so.
  target_compile_options(dravlik_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(dravlik_settings INTERFACE -fsanitize=thread)
elseif(DRAVLIK_FUZZ)
  # Libraries carry coverage instrumentation without libFuzzer's main; the fuzz executables
  # (dravlik_add_fuzz) link the fuzzer itself.
  target_compile_options(dravlik_settings INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(dravlik_settings INTERFACE -fsanitize=address,undefined)
endif()

# dravlik_add_library(<name> SOURCES ... [DEPS ...])
# One library per folder, named after it: a platform facility platform_<folder> (platform/http
# -> platform_http), any other module its folder's last name (pkg/util/dnscache -> dnscache,
# tools/report -> report), test support in a module's subfolder <module>_<subfolder>
# (platform/http/testing -> platform_http_testing). Other targets link it as dravlik::<name>:
# an alias, so a misspelt dependency stops the configure step instead of becoming a linker flag.
# Sources include headers by their path from the repository's top.
function(dravlik_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(dravlik::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE dravlik_warnings dravlik_settings)
endfunction()

# Cross-built tests are listed when ctest runs them (under the emulator), not at build time.
if(CMAKE_CROSSCOMPILING)
  set(DRAVLIK_DISCOVERY_MODE PRE_TEST)
else()
  set(DRAVLIK_DISCOVERY_MODE POST_BUILD)
endif()

# The body of dravlik_add_test and dravlik_add_netns_test: one GoogleTest executable linked with
# the shared test scaffolding (platform/testsupport), each test case its own CTest test. EMULATOR,
# when given, runs the executable (test discovery included).
function(_dravlik_add_test_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;EMULATOR" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} dravlik::platform_testsupport GTest::gtest
    GTest::gmock GTest::gtest_main dravlik_warnings dravlik_settings)
  if(WIN32)
    # setenv and unsetenv for the shared tests' set-up.
    target_compile_options(${name} PRIVATE
      -include ${PROJECT_SOURCE_DIR}/platform/wintest/posix_compat.h)
  endif()
  if(ARG_EMULATOR)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_EMULATOR}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${DRAVLIK_DISCOVERY_MODE}
    PROPERTIES TIMEOUT 300)
  # The labels are set after discovery, from the list of the tests it found: discovery passes
  # its properties on as a flat list, in which a second label (netns, e2e) would become a
  # property name of its own and be lost.
  if(ARG_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# dravlik_add_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest executable per module; each test case becomes its own CTest test.
function(dravlik_add_test name)
  if(NOT DRAVLIK_BUILD_TESTS)
    return()
  endif()
  _dravlik_add_test_executable(${name} ${ARGN})
endfunction()

# dravlik_add_benchmark(<name> SOURCES ... [DEPS ...])
# A Google Benchmark executable; built with the benchmarks, never run by the tests.
function(dravlik_add_benchmark name)
  if(NOT DRAVLIK_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} dravlik::platform_testsupport
    benchmark::benchmark dravlik_warnings dravlik_settings)
endfunction()

# dravlik_add_netns_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [ADDRESSES ...]
#                        [RESOLV_CONF file])
# Like dravlik_add_test, but the executable (test discovery included) runs inside a private
# network namespace made by scripts/test/in-netns.sh, with `lo` up and each of ADDRESSES added to
# it, so tests can serve port 53 or public-looking addresses without a packet leaving the machine;
# with RESOLV_CONF, that file is the namespace's /etc/resolv.conf. As root, a namespace that
# cannot be made fails the tests; as another user they run without it and skip themselves.
# Windows has no network namespaces: there these tests are not built.
function(dravlik_add_netns_test name)
  if(NOT DRAVLIK_BUILD_TESTS OR WIN32)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RESOLV_CONF" "SOURCES;DEPS;LABELS;ADDRESSES" ${ARGN})
  set(runner ${PROJECT_SOURCE_DIR}/scripts/test/in-netns.sh)
  foreach(address IN LISTS ARG_ADDRESSES)
    list(APPEND runner -a ${address})
  endforeach()
  if(ARG_RESOLV_CONF)
    list(APPEND runner -r ${ARG_RESOLV_CONF})
  endif()
  list(APPEND runner --)
  _dravlik_add_test_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS}
    LABELS netns ${ARG_LABELS} EMULATOR ${runner})
endfunction()

# dravlik_add_fuzz(<name> SOURCES ... [LIBS ...])
# A libFuzzer executable, built only with DRAVLIK_FUZZ (clang). <name> ends in _fuzz; its source
# sits beside the module it exercises as <name>.cpp (so it may use the module's internal header),
# and its seed corpus in the folder fuzz/<name without _fuzz>/ there. The test command replays
# every corpus and then runs a fixed, seeded number of inputs (scripts/fuzz/fuzz-smoke.sh);
# scripts/fuzz/fuzz.sh runs one target for a while.
function(dravlik_add_fuzz name)
  if(NOT DRAVLIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} dravlik_warnings dravlik_settings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
