function(qel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# A subsystem library: every .cpp of its folder (not of its subfolders), warnings on.
function(qel_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  qel_warnings(${name})
endfunction()

# A GoogleTest suite: every .cpp of the calling folder, registered with ctest.
function(qel_test name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/native)
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} qel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  qel_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
