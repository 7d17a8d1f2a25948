find_package(GTest REQUIRED)
include(GoogleTest)

# talvora_test_dir(NAME [PLAIN] [LIBS <targets...>] [LOCKS <resources...>] [LABELS <labels...>])
# Builds every *.cpp of the calling folder into one executable test_<NAME> and registers each
# GoogleTest case with CTest.
#   default: linked with talvora_test_support (Qt application main, harness checks, talvora_core)
#            plus LIBS (talvora_speech, talvora_output, ...);
#   PLAIN:   for the plain C++ engines: LIBS plus GoogleTest's own main, no Qt.
# LOCKS names harness pieces the cases use exclusively (x11, pulse, keyring, sysbus), so ctest -j
# never runs two users of one shared piece at the same time.
function(talvora_test_dir name)
  cmake_parse_arguments(T "PLAIN" "" "LIBS;LOCKS;LABELS" ${ARGN})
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
    TALVORA_SHARED_DIR="${TALVORA_SHARED_DIR}"
    TALVORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TALVORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props LABELS "${name};${T_LABELS}" TIMEOUT 180)
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
