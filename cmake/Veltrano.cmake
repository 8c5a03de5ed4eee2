# Project helpers: one call declares a library, one declares its tests.

set(VELTRANO_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VELTRANO_WERROR)
  list(APPEND VELTRANO_WARNINGS -Werror)
endif()
if(VELTRANO_SANITIZE)
  # Every finding ends the program, so it fails the test that caused it
  # instead of scrolling past in the output.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  # This tree exists to run the tests under the sanitizers: -O1 keeps the
  # checks fast at run time and takes a half to two thirds of the compile time
  # of -O2, and line tables are all a report's stack trace needs. Coming after
  # the build type's flags, these win. At -O1 GCC 12 reports bounds and
  # string warnings inside the standard library that -O2 does not, so
  # `make test-sanitized` leaves warnings as warnings: the normal tree is the
  # one that treats them as errors.
  add_compile_options(-O1 -g1)
  # The instrumentation makes GCC 12 see uninitialised reads inside the
  # standard library (std::regex, std::function) that cannot happen; the
  # normal build keeps the warning as an error.
  list(APPEND VELTRANO_WARNINGS -Wno-maybe-uninitialized)
endif()

# Off by default: the header comes to over 200 MB, and loading it costs each
# unit about what parsing those headers does once sources are batched.
option(VELTRANO_TEST_PCH "precompile the third-party headers every test includes, once for all test binaries" OFF)
option(VELTRANO_TEST_UNITY "compile each test binary's sources in a few batches instead of one by one" ON)
set(VELTRANO_TEST_UNITY_BATCH 8 CACHE STRING "sources per batch of a test binary")
# The test binaries compiled in batches, besides those whose veltrano_test
# call says UNITY. Files can share a unit only when they do not define the
# same helpers (anonymous namespaces, file-level constants), and only a
# compile shows a clash, so binaries join by name once they have built so.
set(VELTRANO_TEST_UNITY_BINARIES core_test server_test epg_test ocr_test platform_test playlist_test)

# veltrano_library(<name> SOURCES ... [DEPS ...])
# Creates the static library veltrano_<name> (alias veltrano::<name>) whose
# public headers are included as "<name>/header.h" from src/.
function(veltrano_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(veltrano_${name} STATIC ${ARG_SOURCES})
  add_library(veltrano::${name} ALIAS veltrano_${name})
  target_include_directories(veltrano_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(veltrano_${name} PRIVATE ${VELTRANO_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(veltrano_${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# veltrano_test_setup(): what every test binary is compiled and linked
# with; called once, after the packages are found.
function(veltrano_test_setup)
  add_library(veltrano_test_common INTERFACE)
  target_link_libraries(veltrano_test_common INTERFACE GTest::gtest GTest::gmock pthread)
  if(NOT VELTRANO_TEST_PCH)
    return()
  endif()
  # The shared header is only usable by a unit whose macro definitions match
  # the ones it was made with wherever its headers look at them, so every
  # test then carries the same set: fmt's and the HTTP library's
  # definitions, and _REENTRANT, which the Avahi flags bring to most tests
  # and glibc's headers test.
  pkg_check_modules(VELTRANO_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_compile_definitions(veltrano_test_common INTERFACE _REENTRANT)
  target_link_libraries(veltrano_test_common INTERFACE
    fmt::fmt nlohmann_json::nlohmann_json PkgConfig::VELTRANO_TEST_HTTPLIB)
  # Third-party and standard headers only: they never change while we work,
  # so the header is made once per tree and no edit of ours invalidates it.
  add_library(veltrano_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch_anchor.cpp)
  target_compile_options(veltrano_test_pch PRIVATE ${VELTRANO_WARNINGS})
  target_link_libraries(veltrano_test_pch PRIVATE veltrano_test_common)
  target_precompile_headers(veltrano_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
    <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h> <httplib.h>)
endfunction()

# _veltrano_unity_sources(<target> <out-var> <sources...>)
# Groups a test binary's .cpp files into batches: each batch is a generated
# unit including its files by paths relative to itself. CMake's own unity
# build names them by absolute path, which would give every checkout its own
# compile-cache entries. A binary with a single file keeps it as it is.
function(_veltrano_unity_sources target out)
  set(cpps "")
  set(others "")
  foreach(src IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    if(src MATCHES "\\.(cpp|cc|cxx)$")
      list(APPEND cpps ${src})
    else()
      list(APPEND others ${src})
    endif()
  endforeach()
  list(LENGTH cpps count)
  if(count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.unity)
  set(batches "")
  set(text "")
  set(in_batch 0)
  set(index 0)
  foreach(src IN LISTS cpps)
    cmake_path(RELATIVE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE rel)
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL VELTRANO_TEST_UNITY_BATCH)
      _veltrano_write_batch(${dir}/batch_${index}.cpp "${text}")
      list(APPEND batches ${dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    _veltrano_write_batch(${dir}/batch_${index}.cpp "${text}")
    list(APPEND batches ${dir}/batch_${index}.cpp)
  endif()
  set(${out} ${batches} ${others} PARENT_SCOPE)
endfunction()

# Rewrites a batch only when its text changes, so configuring again does not
# recompile it.
function(_veltrano_write_batch path text)
  set(text "// Generated by veltrano_test: one batch of the binary's sources.\n${text}")
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

# veltrano_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [UNITY])
# Builds one GoogleTest executable and registers its cases with CTest.
# UNITY compiles its sources in batches (see VELTRANO_TEST_UNITY_BINARIES).
# Tests under tests/e2e start the real programs: they start early, since
# they mostly wait and take longest.
function(veltrano_test name)
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS;LABELS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(VELTRANO_TEST_UNITY AND (ARG_UNITY OR name IN_LIST VELTRANO_TEST_UNITY_BINARIES))
    _veltrano_unity_sources(${name} sources ${sources})
  endif()
  add_executable(${name} ${sources} ${CMAKE_SOURCE_DIR}/cmake/test_main.cpp)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VELTRANO_WARNINGS})
  # The paths reach the tests through their main (see test_main.cpp): the
  # discovered tests' ENVIRONMENT property cannot carry a list.
  # Only the main carries the paths, so the other objects do not depend on
  # where the tree sits and a shared compile cache can reuse them.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/cmake/test_main.cpp
    TARGET_DIRECTORY ${name}
    PROPERTIES COMPILE_DEFINITIONS
      "VELTRANO_TEST_BIN_DIR=\"${CMAKE_BINARY_DIR}/bin\";VELTRANO_TEST_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} veltrano_test_common)
  if(VELTRANO_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM veltrano_test_pch)
    # A test whose flags drift from the shared header's only loses speed.
    target_compile_options(${name} PRIVATE -Wno-error=invalid-pch)
  endif()
  include(GoogleTest)
  set(props TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # Without timings from an earlier run ctest starts the costliest first, so
  # the slow process tests overlap the many quick ones instead of trailing.
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/e2e$")
    list(APPEND props COST 1000)
  endif()
  # Tests of the LAN announcement share one Avahi daemon: run them one at a time.
  if("mdns" IN_LIST ARG_LABELS)
    list(APPEND props RESOURCE_LOCK avahi)
  endif()
  # Display journeys start Xvfb and a session bus each; several at once left
  # a launcher without its display under load, so they take turns.
  if("display" IN_LIST ARG_LABELS)
    list(APPEND props RESOURCE_LOCK display)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()

# veltrano_bench(<name> SOURCES ... [DEPS ...])
function(veltrano_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  target_compile_options(${name} PRIVATE ${VELTRANO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark pthread)
  # Timings of a sanitized build mean nothing: a sanitized tree builds its
  # benchmarks only when asked by name.
  if(VELTRANO_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
