# Test helpers. Unit tests are GoogleTest programs over host-flavour code; fuzz
# targets are libFuzzer programs built only in the fuzz configuration.

if(NOT ORVEX_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# orvex_unit_test(NAME SOURCES s... [LINK l...]): LINK takes plain CMake targets.
function(orvex_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  if(ORVEX_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  orvex_apply_flavour(${name} host)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} orvex_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# Where the constants the build measured from the kernel proper live. The
# host-only configurations build no kernel proper: they read the main build's,
# which `make check` builds first (by default the folder above theirs).
if(ORVEX_HOST_ONLY)
  get_filename_component(orvex_main_build_generated ${CMAKE_BINARY_DIR}/../generated ABSOLUTE)
  set(ORVEX_BUILD_FACTS_DIR ${orvex_main_build_generated} CACHE PATH
    "generated/ folder of the main build, whose kernel proper's constants host-only tests read")
else()
  set(ORVEX_BUILD_FACTS_DIR ${CMAKE_BINARY_DIR}/generated)
endif()

# orvex_test_reads_build_facts(NAME): the test includes the constants the build
# measured from the kernel proper (generated/orvex/*) and is built after them.
function(orvex_test_reads_build_facts name)
  if(NOT TARGET ${name})
    return()
  endif()
  target_include_directories(${name} PRIVATE ${ORVEX_BUILD_FACTS_DIR})
  if(NOT ORVEX_HOST_ONLY)
    add_dependencies(${name} kernel_payload payload_inflate_constants)
  endif()
endfunction()

# orvex_fuzz_target(NAME SOURCES s... [LINK l...]): run by ctest for
# $ORVEX_FUZZ_SECONDS (20 by default) over the committed seed corpus in
# corpus/NAME beside the target (read, never written) and a working corpus in
# the build tree, which keeps what the runs find.
function(orvex_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  if(NOT ORVEX_FUZZ)
    return()
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name} has no seed corpus (${seeds}); see corpus/make_seeds.py")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  orvex_apply_flavour(${name} host)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  add_test(NAME fuzz.${name}
    COMMAND sh -c "mkdir -p '${corpus}' && exec '$<TARGET_FILE:${name}>' -max_total_time=\${ORVEX_FUZZ_SECONDS:-20} -print_final_stats=0 '${corpus}' '${seeds}'")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
