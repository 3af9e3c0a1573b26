# Test code (test binaries and their fixtures) is built at -O1 in the optimised
# configurations: it is compiled far more than it runs, and the code under test
# keeps the configuration's level. Benchmarks keep it too.
option(VELNAR_FAST_TEST_BUILD "Build test code at -O1 in optimised configurations" ON)
# The test files of one module share most of their headers: compiled a few at
# a time as one unit, they parse those headers and build their templates once.
# File-scope names must therefore differ between a test binary's files.
option(VELNAR_UNITY_TESTS "Compile a module's test files in groups" ON)
# 0 compiles each test binary as one unit, which shows every clash of names.
set(VELNAR_UNITY_BATCH 4 CACHE STRING "Test files per group when VELNAR_UNITY_TESTS is on (0: one group)")

# Spreads <files> of <target> over <groups> units, in turn, so that the heavy
# files of a folder (often alphabetical neighbours) land in different units.
function(velnar_unity_groups target groups)
  set(files ${ARGN})
  list(SORT files)
  list(LENGTH files count)
  if(VELNAR_UNITY_BATCH LESS 1)
    set(groups 1)
  elseif(groups LESS 1)
    math(EXPR groups "(${count} + ${VELNAR_UNITY_BATCH} - 1) / ${VELNAR_UNITY_BATCH}")
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes an included .cpp for a header and warns of its file-local types;
  # each file is still compiled once.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  set(i 0)
  foreach(file ${files})
    math(EXPR group "${i} % ${groups}")
    set_source_files_properties(${file} PROPERTIES UNITY_GROUP "${target}_${group}")
    math(EXPR i "${i} + 1")
  endforeach()
endfunction()
function(velnar_test_code target)
  if(VELNAR_FAST_TEST_BUILD)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
  endif()
endfunction()

# velnar_module(<target> [NETNS] [UNITY_GROUPS n] [PUBLIC deps...] [PRIVATE deps...]
#               [TEST_DEPS deps...])
# One static library per module folder: every *.cpp of the folder that is not
# a *_test.cpp, and one GoogleTest binary <target>_test from the *_test.cpp
# files (plus any testing/ helpers), registered with CTest.
# NETNS runs the test binary (discovery and every test) through
# scripts/netns-run, in a network namespace of its own with only loopback.
# UNITY_GROUPS sets how many units the test files are compiled in, for a folder
# whose test files are heavier than most.
function(velnar_module target)
  cmake_parse_arguments(ARG "NETNS" "UNITY_GROUPS" "PUBLIC;PRIVATE;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB test_helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC})
  endif()
  if(tests)
    add_executable(${target}_test ${tests} ${test_helpers})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_PRIVATE} ${ARG_TEST_DEPS}
      GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE VELNAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    velnar_test_code(${target}_test)
    if(VELNAR_UNITY_TESTS)
      if(NOT ARG_UNITY_GROUPS)
        set(ARG_UNITY_GROUPS 0)
      endif()
      velnar_unity_groups(${target}_test ${ARG_UNITY_GROUPS} ${tests} ${test_helpers})
    endif()
    if(ARG_NETNS)
      set_property(TARGET ${target}_test PROPERTY
        CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns-run)
    endif()
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VELNAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# velnar_fixture_objects(<target> <source> [OWNER <test>] [LIBS deps...] [DEFINES defs...])
# A testing/ source that several test binaries and benchmarks use, compiled
# once as an object library; linking <target> adds its object to the program,
# exactly as listing the source would. OWNER is the module's own test binary,
# which gets the source from its testing/ folder: it links <target> instead.
# A benchmark naming <source> in its "// bench-libs:" line gets the first
# library registered for it.
function(velnar_fixture_objects target source)
  cmake_parse_arguments(ARG "" "OWNER" "LIBS;DEFINES" ${ARGN})
  add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/${source})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  velnar_test_code(${target})
  if(ARG_DEFINES)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
  endif()
  if(ARG_OWNER AND TARGET ${ARG_OWNER})
    get_target_property(owner_srcs ${ARG_OWNER} SOURCES)
    list(REMOVE_ITEM owner_srcs ${PROJECT_SOURCE_DIR}/${source})
    set_property(TARGET ${ARG_OWNER} PROPERTY SOURCES ${owner_srcs})
    target_link_libraries(${ARG_OWNER} PRIVATE ${target})
  endif()
  get_property(known GLOBAL PROPERTY VELNAR_FIXTURE_${source})
  if(NOT known)
    set_property(GLOBAL PROPERTY VELNAR_FIXTURE_${source} ${target})
  endif()
endfunction()
