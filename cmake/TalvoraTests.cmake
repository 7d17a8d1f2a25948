find_package(GTest REQUIRED)
include(GoogleTest)

# talvora_test_dir(NAME [PLAIN] [NO_DISCOVER] [LIBS <targets...>] [LOCKS <resource>])
# Builds every *.cpp of the calling folder into one executable test_<NAME> and registers each
# GoogleTest case with CTest.
#   default: linked with talvora_test_support (Qt application main, harness checks, talvora_core)
#            plus LIBS (talvora_speech, talvora_output, ...);
#   PLAIN:   for the plain C++ engines: LIBS plus GoogleTest's own main, no Qt.
# LOCKS names the harness piece the cases use exclusively (x11, pulse, keyring, sysbus), so ctest -j
# never runs two users of one shared piece at the same time. Cases that use different pieces: see
# talvora_discover_tests below.
function(talvora_test_dir name)
  cmake_parse_arguments(T "PLAIN;NO_DISCOVER" "" "LIBS;LOCKS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  if(T_PLAIN)
    target_link_libraries(test_${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  else()
    target_link_libraries(test_${name} PRIVATE ${T_LIBS} talvora_test_support GTest::gtest GTest::gmock)
  endif()
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    TALVORA_FIXTURES_DIR="${TALVORA_FIXTURES_DIR}"
    TALVORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TALVORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT T_NO_DISCOVER)
    talvora_discover_tests(test_${name} LABEL ${name} LOCKS ${T_LOCKS})
  endif()
endfunction()

# talvora_discover_tests(TARGET LABEL <label> [FILTER <gtest filter>] [LOCKS <one resource>] [OFFSCREEN])
# Registers the cases of one test executable (those matching FILTER) with CTest. One lock per call:
# the test-discovery module cannot carry a list-valued property, so an executable whose cases use
# different pieces registers each group with its own lock (NO_DISCOVER in talvora_test_dir).
# OFFSCREEN keeps the cases' windows off the harness display, for cases that show a window but hold
# another piece's lock (a shown window would take the focus from a paste under test).
function(talvora_discover_tests target)
  cmake_parse_arguments(D "OFFSCREEN" "LABEL;FILTER" "LOCKS" ${ARGN})
  list(LENGTH D_LOCKS nlocks)
  if(nlocks GREATER 1)
    message(FATAL_ERROR "${target}: one lock per group of cases; split them with FILTER")
  endif()
  set(props LABELS ${D_LABEL} TIMEOUT 180)
  if(D_LOCKS)
    list(APPEND props RESOURCE_LOCK ${D_LOCKS})
  endif()
  if(D_OFFSCREEN)
    list(APPEND props ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  endif()
  set(filter)
  if(D_FILTER)
    set(filter TEST_FILTER ${D_FILTER})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ${props})
endfunction()
