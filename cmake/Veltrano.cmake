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
  # The instrumentation makes GCC 12 see uninitialised reads inside the
  # standard library (std::regex, std::function) that cannot happen; the
  # normal build keeps the warning as an error.
  list(APPEND VELTRANO_WARNINGS -Wno-maybe-uninitialized)
endif()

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

# veltrano_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# Builds one GoogleTest executable and registers its cases with CTest.
function(veltrano_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/test_main.cpp)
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock pthread)
  include(GoogleTest)
  set(props TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # Tests of the LAN announcement share one Avahi daemon: run them one at a time.
  if("mdns" IN_LIST ARG_LABELS)
    list(APPEND props RESOURCE_LOCK avahi)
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
