# quorl_component(<target> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   One library per component folder: static, or shared with
#   BRINDLOCK_SHARED_LIBS. Headers are included as
#   "engine/<component>/<name>.h" (or internal/...), rooted at the source tree.
function(quorl_component target)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(BRINDLOCK_SHARED_LIBS)
    add_library(${target} SHARED ${C_SOURCES})
  else()
    add_library(${target} STATIC ${C_SOURCES})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY QUORL_COMPONENTS ${target})
endfunction()

# quorl_test(<target> SOURCES <files...> DEPS <targets...> [SLOW])
#   A GoogleTest program registered test by test with CTest. Each test runs
#   in its own scratch directory under the build tree. SLOW marks a program
#   with tests of a minute or more: a fresh build tree has no timings yet, and
#   without the mark such a test may start last and hold the whole run open.
function(quorl_test target)
  if(NOT BRINDLOCK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SLOW" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  # Test programs spend their time in the libraries; unoptimised they build
  # in half the time.
  target_compile_options(${target} PRIVATE -O0)
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(cost 0)
  if(T_SLOW)
    set(cost 1000)
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 COST ${cost})
endfunction()
