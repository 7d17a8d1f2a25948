find_package(GTest REQUIRED)
include(GoogleTest)

# talvora_test_dir(NAME LIBS <targets...> [LOCKS <resources...>] [LABELS <labels...>])
# LIBS defaults to talvora_test_support (the application library, Qt test main, harness checks);
# plain engine tests pass their own library plus GTest::gtest_main.
# Builds every *_test.cpp of the calling folder into one executable test_<NAME> and registers each
# GoogleTest case with CTest. LOCKS names harness pieces the cases use exclusively (x11, pulse,
# keyring, sysbus), so ctest -j never runs two users of one shared piece at the same time.
function(talvora_test_dir name)
  cmake_parse_arguments(T "" "" "LIBS;LOCKS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  if(NOT T_LIBS)
    set(T_LIBS talvora_test_support)
  endif()
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    TALVORA_SHARED_DIR="${TALVORA_SHARED_DIR}"
    TALVORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TALVORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props LABELS "${name};${T_LABELS}" TIMEOUT 600)
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
