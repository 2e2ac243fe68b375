if(ZAVEL_TESTS)
  enable_testing()
  include(GoogleTest)
endif()

# zavel_add_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [LABELS label ...])
# One GoogleTest binary per directory, registered case by case with CTest.
function(zavel_add_test)
  if(NOT ZAVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                                          zavel_settings)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}"
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()
