# epsxmp_add_gtest(NAME SOURCES... [LIBS ...])
# A GoogleTest executable. On Linux each case is its own CTest test; under Wine every process
# start costs time, so a Windows executable is one CTest test that runs all of its cases.
include(GoogleTest)

set(EPSXMP_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

function(epsxmp_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "EPSXMP_WINEPREFIX=${EPSXMP_WINEPREFIX}"
      TIMEOUT 600)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# Environment for a plain (non-gtest) test that runs a Windows program through Wine.
function(epsxmp_wine_environment test)
  if(WIN32)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "EPSXMP_WINEPREFIX=${EPSXMP_WINEPREFIX}")
  endif()
endfunction()
