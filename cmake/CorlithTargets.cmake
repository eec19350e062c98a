# How areas, their libraries and their tests are declared.
#
# An area is a folder named in CORLITH_AREAS (CMakeLists.txt), lowest first. It builds one
# library with corlith_area_library, from sources it lists by name. Its headers are spelt
# from the framework folder ("Core/Foo.h") when the area lies under
# corlith-client-framework/, else from the repository root ("platform/system/Foo.h",
# "products/web-installer/Engine/Foo.h"). Each area library exports an include root of its
# own that holds only that spelling, so a target sees the headers of the areas it links and
# no others. Test helpers are spelt "tests/..." and seen only by targets that link
# corlith_test_support.
#
# scripts/check-layering.py reads build/<kind>/corlith-layering.tsv, written at the end of
# configuration, and fails on an include that points up the area order or into an area the
# including target does not link, and on a source file that no target builds.

# corlith_include_root(<out-var> <name> <spelling> <folder>)
# Makes build/include/<name>/<spelling> a link to <folder> and returns build/include/<name>,
# a directory through which <folder>'s files are reached as "<spelling>/...", and only them.
function(corlith_include_root out name spelling folder)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  # Made anew each time: a root left by an earlier layout may hold a link where this one
  # needs a folder (and making a folder through that link would write into the sources).
  file(REMOVE_RECURSE ${root})
  get_filename_component(parent ${root}/${spelling} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${folder} ${root}/${spelling} SYMBOLIC)
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# The area of the folder being configured: its path from the repository root, which must be
# one of CORLITH_AREAS.
function(corlith_current_area out)
  file(RELATIVE_PATH area ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT area IN_LIST CORLITH_AREAS)
    message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: '${area}' declares an area library but is not in CORLITH_AREAS")
  endif()
  set(${out} ${area} PARENT_SCOPE)
endfunction()

# How an area's headers are spelt in includes.
function(corlith_area_spelling out area)
  string(REGEX REPLACE "^corlith-client-framework/" "" spelling "${area}")
  set(${out} ${spelling} PARENT_SCOPE)
endfunction()

# corlith_area_library(NAME <target> [SOURCES <file>...] [PUBLIC_LINK ...] [PRIVATE_LINK ...]
#                      [ROOMS <level>...])
# The area's library, from the sources listed (paths from the area's folder). Without
# sources it is a header-only (INTERFACE) library.
# ROOMS splits a large area into folders by concern, lowest level first; a level is one room
# or several beside each other ("Rest Transfers"). Every file of the area then lies in a room
# and includes only the area's headers of its own level or below.
function(corlith_area_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;PUBLIC_LINK;PRIVATE_LINK;ROOMS" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "corlith_area_library(${A_NAME}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  corlith_current_area(area)
  corlith_area_spelling(spelling ${area})
  corlith_include_root(root ${A_NAME} ${spelling} ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_SOURCES)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    target_include_directories(${A_NAME} PUBLIC ${root})
    target_link_libraries(${A_NAME} PUBLIC ${A_PUBLIC_LINK} PRIVATE ${A_PRIVATE_LINK})
  else()
    if(A_PRIVATE_LINK)
      message(FATAL_ERROR "corlith_area_library(${A_NAME}): a header-only area has no private links")
    endif()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${root})
    target_link_libraries(${A_NAME} INTERFACE ${A_PUBLIC_LINK})
  endif()
  # Read by the layering table: this library owns the area's headers.
  set_target_properties(${A_NAME} PROPERTIES CORLITH_AREA ${area} CORLITH_INCLUDE_ROOT ${root})
  if(A_ROOMS)
    set(rooms "")
    set(level 0)
    foreach(rooms_of_level IN LISTS A_ROOMS)
      string(REPLACE " " ";" rooms_of_level "${rooms_of_level}")
      foreach(room IN LISTS rooms_of_level)
        if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${room})
          message(FATAL_ERROR "corlith_area_library(${A_NAME}): room '${room}' has no folder")
        endif()
        list(APPEND rooms "${room}:${level}")
      endforeach()
      math(EXPR level "${level} + 1")
    endforeach()
    string(REPLACE ";" "," rooms "${rooms}")
    set_property(GLOBAL APPEND PROPERTY CORLITH_ROOMS "${area}=${rooms}")
  endif()
endfunction()

# corlith_area_tests(NAME <binary> SOURCES <file>... LINK <libs...> [PROPERTIES ...]
#                    [DISPLAY_TESTS <gtest filter>] [ONE_AT_A_TIME <gtest filter>])
# One GoogleTest binary from the listed sources (paths from the current folder), each test
# a ctest test of its own. The tests DISPLAY_TESTS selects drive real windows: each gets an X
# server of its own, since input and focus belong to a whole server. The tests ONE_AT_A_TIME
# selects ("*" for all) act on something the whole user shares, the programs the user runs:
# each gets a view of processes of its own, so an installer it starts finds and quits only
# its own test's clients. Both run side by side with every other test, through one launcher
# (tests/support/isolation).
function(corlith_area_tests)
  cmake_parse_arguments(A "" "NAME;DISPLAY_TESTS;ONE_AT_A_TIME" "SOURCES;LINK;PROPERTIES" ${ARGN})
  if(A_UNPARSED_ARGUMENTS OR NOT A_SOURCES)
    message(FATAL_ERROR "corlith_area_tests(${A_NAME}): needs SOURCES, and only SOURCES, LINK, PROPERTIES, DISPLAY_TESTS and ONE_AT_A_TIME")
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LINK} corlith_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE
    CORLITH_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    CORLITH_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORLITH_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Read by the layering table: the headers of this folder belong to this binary.
  set_target_properties(${A_NAME} PROPERTIES CORLITH_TEST_FOLDER TRUE)
  # The sanitizers' settings come with the binary itself (tests/support/SanitizerDefaults.cpp).
  set(properties ${A_PROPERTIES})
  if(A_DISPLAY_TESTS OR A_ONE_AT_A_TIME)
    # Every test of the binary, and its listing, go through the launcher; only the tests its
    # variable names get anything of their own.
    set_target_properties(${A_NAME} PROPERTIES CROSSCOMPILING_EMULATOR $<TARGET_FILE:corlith-test-isolated>)
    add_dependencies(${A_NAME} corlith-test-isolated)
  endif()

  # Each test in one of three groups, by filters that leave no test in two.
  set(others "")
  if(A_DISPLAY_TESTS)
    list(APPEND others ${A_DISPLAY_TESTS})
    set(isolation "display")
    if(A_ONE_AT_A_TIME)
      string(APPEND isolation ",processes")
    endif()
    gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "${A_DISPLAY_TESTS}"
      PROPERTIES ${properties} ENVIRONMENT "CORLITH_TEST_ISOLATION=${isolation}")
  endif()
  if(A_ONE_AT_A_TIME)
    set(filter "${A_ONE_AT_A_TIME}")
    if(others)
      string(APPEND filter "-${others}")
    endif()
    gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
      PROPERTIES ${properties} ENVIRONMENT "CORLITH_TEST_ISOLATION=processes")
    list(APPEND others ${A_ONE_AT_A_TIME})
  endif()
  if(NOT A_ONE_AT_A_TIME STREQUAL "*")
    string(REPLACE ";" ":" excluded "${others}")
    set(filter "*")
    if(excluded)
      set(filter "-${excluded}")
    endif()
    gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}" PROPERTIES ${properties})
  endif()
endfunction()

# Every target defined in <dir> and below.
function(_corlith_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _corlith_targets_below(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# corlith_write_layering_table(<file>)
# The areas in order with their spellings, and every target with its folder, sources and
# links, one fact a line, tab-separated:
#   area <folder> <spelling>
#   folder <folder>                   (tests/, bench/ or fuzz/, when this build configures them)
#   target <name> <type> <folder> <area|-> <owner: area|tests|->
#   source <target> <file>            (files inside the source tree only)
#   link <target> <library>           (what the target itself links)
#   interface <target> <library>      (what it passes on to those that link it)
# Called once, at the end of the top-level CMakeLists.txt, when every link is known.
function(corlith_write_layering_table file)
  set(text "# Written by CMake for scripts/check-layering.py.\n")
  foreach(area IN LISTS CORLITH_AREAS)
    corlith_area_spelling(spelling ${area})
    string(APPEND text "area\t${area}\t${spelling}\n")
  endforeach()
  get_property(all_rooms GLOBAL PROPERTY CORLITH_ROOMS)
  foreach(entry IN LISTS all_rooms)
    string(REGEX MATCH "^[^=]*" area "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" rooms "${entry}")
    string(REPLACE "," ";" rooms "${rooms}")
    foreach(room_level IN LISTS rooms)
      string(REPLACE ":" "\t" room_level "${room_level}")
      string(APPEND text "room\t${area}\t${room_level}\n")
    endforeach()
  endforeach()
  get_property(added DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(folder tests bench fuzz)
    if(${CMAKE_SOURCE_DIR}/${folder} IN_LIST added)
      string(APPEND text "folder\t${folder}\n")
    endif()
  endforeach()
  _corlith_targets_below(targets ${CMAKE_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
    get_target_property(area ${target} CORLITH_AREA)
    get_target_property(tests ${target} CORLITH_TEST_FOLDER)
    set(owner "-")
    if(area)
      set(owner area)
    elseif(tests)
      set(owner tests)
    endif()
    if(NOT area)
      set(area "-")
    endif()
    string(APPEND text "target\t${target}\t${type}\t${folder}\t${area}\t${owner}\n")
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      set(sources "")
    endif()
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE ${source})
        set(source ${dir}/${source})
      endif()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
      if(NOT rel MATCHES "^\\.\\./" AND NOT source MATCHES "^${CMAKE_BINARY_DIR}/")
        string(APPEND text "source\t${target}\t${rel}\n")
      endif()
    endforeach()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
      if(NOT links)
        set(links "")
      endif()
      foreach(link IN LISTS links)
        string(APPEND text "link\t${target}\t${link}\n")
      endforeach()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT interface)
      set(interface "")
    endif()
    foreach(link IN LISTS interface)
      string(APPEND text "interface\t${target}\t${link}\n")
    endforeach()
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()

# corlith_product_allocator(<target>)
# Links jemalloc, statically, into a program of the product's that makes many requests (the
# demo, the benchmarks' client): a request's memory is often freed on another thread than the one
# that made it, where glibc's malloc and free cost a small kept-alive GET about 11,500
# instructions more. tcmalloc saved 4,900 more a request, but its page map alone (a table of
# 1 MiB in its static data and a first leaf of 2 MiB, both zero-filled as it starts) made every
# process 3.7 MiB larger and about a thousand page faults slower to start, whatever it went on to
# do; jemalloc starts in about 0.2 MiB. The installer, which makes a handful of requests and whose
# start the user waits for, keeps the system's allocator (app/CMakeLists.txt). Linked statically,
# so a program needs no library the user's machine may lack, with its settings
# (ProductAllocatorSettings.c) compiled into the program. Not in a sanitizer build: the sanitizer
# brings its own allocator, which must see every allocation.
function(corlith_product_allocator target)
  # Compiled in every build, so that a sanitizer build compiles it too; without jemalloc the
  # setting is a variable nothing reads.
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ProductAllocatorSettings.c)
  if(NOT CORLITH_SANITIZE STREQUAL "")
    return()
  endif()
  find_library(CORLITH_JEMALLOC NAMES libjemalloc_pic.a REQUIRED)
  target_link_libraries(${target} PRIVATE ${CORLITH_JEMALLOC} Threads::Threads ${CMAKE_DL_LIBS} m)
endfunction()
