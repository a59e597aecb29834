# Test helpers shared by every test folder.
#
# velmora_add_gtest(<target> SOURCES <src...> LIBS <lib...>)
#   Builds a GoogleTest binary and registers each test case as its own CTest test. Every case
#   runs in its own process inside a fresh sandbox (private mount namespace, empty tmpfs on the
#   product paths), so cases never see each other's files or process-wide singletons.
#   The binary joins the build target velmora_tests (every test binary and what it loads), and
#   velmora_threads_tests when one of its sources defines a suite whose name ends in "Threads"
#   (the suites the ThreadSanitizer stage of scripts/test runs): a stage builds only what it runs.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

set(VELMORA_SANDBOX ${CMAKE_SOURCE_DIR}/testbed/sandbox)

function(velmora_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # A case that waits out connection time-outs runs near two minutes in a normal build; the
  # sanitizer builds on a busy machine take longer. A hang still ends here.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${VELMORA_SANDBOX})
  set_property(GLOBAL APPEND PROPERTY VELMORA_TEST_TARGETS ${target})
  foreach(source ${ARG_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    file(READ ${source} text)
    if(text MATCHES "TEST[A-Z_]*\\([ \t\r\n]*[A-Za-z0-9_]*Threads[ \t\r\n]*,")
      set_property(GLOBAL APPEND PROPERTY VELMORA_THREADS_TEST_TARGETS ${target})
      break()
    endif()
  endforeach()
  # Listing the cases starts the binary in a sandbox; sanitizer builds on a busy machine need
  # more than the default 5 seconds for that.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "VELMORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELMORA_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

find_package(Threads REQUIRED)

# velmora_add_test_targets(): after every test folder has added itself, makes the build targets
# velmora_tests and velmora_threads_tests (see velmora_add_gtest). Dependencies of a test binary
# (add_dependencies: deliverables, ost-host, helper programs) are built with it.
function(velmora_add_test_targets)
  get_property(all GLOBAL PROPERTY VELMORA_TEST_TARGETS)
  get_property(threads GLOBAL PROPERTY VELMORA_THREADS_TEST_TARGETS)
  add_custom_target(velmora_tests)
  add_custom_target(velmora_threads_tests)
  if(all)
    add_dependencies(velmora_tests ${all})
  endif()
  if(threads)
    list(REMOVE_DUPLICATES threads)
    add_dependencies(velmora_threads_tests ${threads})
  endif()
endfunction()
