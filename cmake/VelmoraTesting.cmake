# Test helpers shared by every test folder.
#
# velmora_add_gtest(<target> SOURCES <src...> LIBS <lib...>)
#   Builds a GoogleTest binary and registers each test case as its own CTest test. Every case
#   runs in its own process inside a fresh sandbox (private mount namespace, empty tmpfs on the
#   product paths), so cases never see each other's files or process-wide singletons.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

set(VELMORA_SANDBOX ${CMAKE_SOURCE_DIR}/testbed/sandbox)

function(velmora_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${VELMORA_SANDBOX})
  # Listing the cases starts the binary in a sandbox; sanitizer builds on a busy machine need
  # more than the default 5 seconds for that.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELMORA_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

find_package(Threads REQUIRED)
