# corlith_area_library(NAME <target> [DIR <dir>] [PUBLIC_LINK ...] [PRIVATE_LINK ...])
# One static library per area. Sources are every .cpp under the area's folder
# except those under sub-folders that are areas of their own (EXCLUDE_DIRS).
function(corlith_area_library)
  cmake_parse_arguments(A "" "NAME" "PUBLIC_LINK;PRIVATE_LINK;EXCLUDE_DIRS;INCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS A_EXCLUDE_DIRS)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
  endforeach()
  if(NOT sources)
    # An area with headers only so far.
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/corlith-client-framework ${A_INCLUDE_DIRS})
    target_link_libraries(${A_NAME} INTERFACE ${A_PUBLIC_LINK})
    return()
  endif()
  add_library(${A_NAME} STATIC ${sources})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/corlith-client-framework ${A_INCLUDE_DIRS})
  target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_LINK} PRIVATE ${A_PRIVATE_LINK})
endfunction()

# corlith_area_tests(NAME <binary> LINK <libs...>)
# One test binary per area from every *Test.cpp (and helpers) in the current folder.
function(corlith_area_tests)
  cmake_parse_arguments(A "" "NAME" "LINK;PROPERTIES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${A_NAME} ${sources})
  target_link_libraries(${A_NAME} PRIVATE ${A_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/corlith-client-framework ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${A_NAME} PRIVATE
    CORLITH_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    CORLITH_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORLITH_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(properties ${A_PROPERTIES})
  if(CORLITH_SANITIZE STREQUAL "thread")
    list(APPEND properties ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/tsan.supp")
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
