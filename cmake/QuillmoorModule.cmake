# qm_library(NAME <module> SOURCES <files...> [DEPS <targets...>])
#   Builds the static library qm_<module>. Headers are included as "<module>/<file>.h"
#   from the daemon/ folder.
function(qm_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(qm_${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(qm_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/daemon)
  target_link_libraries(qm_${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

# qm_test(NAME <module> SOURCES <files...> [DEPS <targets...>])
#   Builds qm_<module>_test (GoogleTest) and registers each of its tests with CTest.
#   Tests find shared fixtures through the QM_TESTDATA environment variable.
function(qm_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target qm_${ARG_NAME}_test)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # GCC 12's optimiser reports copies inside the standard library that can neither overlap nor
  # overrun (its known false positives in inlined std::string, std::vector and std::stop_token
  # code); here they show only in test fixtures, so only tests built with optimisation go
  # without these five. Every other warning, and these in the daemon's own code, stay errors.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overread
                               -Wno-stringop-overflow -Wno-use-after-free>)
  endif()
  target_compile_definitions(${target} PRIVATE
    QM_TESTDATA_DIR="${QM_TESTDATA_DIR}" QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${ARG_NAME})
endfunction()
