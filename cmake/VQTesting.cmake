# vq_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [PREFIX text] [UNITY_SKIP regex...])
# One GoogleTest binary; its cases are found when the tests run and carry the labels
# given (gui: needs a display, run under xvfb-run; slow: kept out of the default run).
# PREFIX goes before every case name: a second program built from the same sources (a
# slow variant) needs it, since labels are set by test name and two programs with equal
# case names would share one set of labels (the default program's cases then left out
# of the default run as slow ones).
# With VQ_UNITY the program's own sources are compiled in groups (cmake/VQUnity.cmake): they
# spend most of their time parsing and instantiating the same gtest, Boost.Asio and Beast
# templates, once per group instead of once per file. UNITY_SKIP names files (regular
# expressions over the path relative to the folder) that must be compiled alone; a clash of
# file-local names between neighbours is better mended by a unique name in one of them.
# Not every clash stops the compiler: a file-local constant of one file hides, in the files
# after it, a name those take from a namespace through "using namespace", so file-local
# names that repeat a shared helper's are renamed too.
find_package(GTest REQUIRED)
include(GoogleTest)

set(VQ_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures)

# The test programs' own sources are more than half of the build; the libraries they
# test keep the build type's optimisation, so what is tested is what ships.
set(VQ_TEST_OPTIMIZE "" CACHE STRING "Optimisation flag for the test programs' own sources (e.g. -O1); empty: the build type's")
set(VQ_UNITY_TEST_GROUP_SIZE 12 CACHE STRING "Sources per compiled group of a test program (with VQ_UNITY)")
# A program whose cases are all slow (LABELS slow) is compiled for nothing in a run that
# leaves slow cases out: with this OFF (the test command's default run) such a program is
# built only when asked for by name, and its cases are not registered.
option(VQ_BUILD_SLOW_TESTS "Build and register the test programs whose cases are all labelled slow" ON)

function(vq_add_gtest name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;LABELS;UNITY_SKIP" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(VQ_UNITY)
    # Grouped when the folder's list has been read, so that sources added to the program
    # after this call (target_sources) are grouped too.
    set(skip "")
    foreach(pattern IN LISTS T_UNITY_SKIP)
      string(APPEND skip " [==[${pattern}]==]")
    endforeach()
    cmake_language(EVAL CODE "cmake_language(DEFER CALL vq_unity_groups [==[${name}]==]
      SIZE ${VQ_UNITY_TEST_GROUP_SIZE} PREFIX [==[${name}_]==] SKIP ${skip})")
  endif()
  if(VQ_TEST_OPTIMIZE)
    target_compile_options(${name} PRIVATE ${VQ_TEST_OPTIMIZE})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  # Tests on the shared display read windows back from the screen: two at once would
  # overlap each other's windows, so they take turns.
  set(lock "")
  if("gui" IN_LIST labels)
    set(lock RESOURCE_LOCK shared_display)
  endif()
  # The tests are discovered when they run, and that path passes only the first label of a
  # list on to each case. "slow" is the label that keeps a case out of the default run, so
  # it goes first; the display lock above already holds for a gui case.
  if("slow" IN_LIST labels)
    list(REMOVE_ITEM labels slow)
    list(PREPEND labels slow)
  endif()
  string(REPLACE ";" "\\;" labels "${labels}")
  set(prefix "")
  if(T_PREFIX)
    set(prefix TEST_PREFIX "${T_PREFIX}")
  endif()
  if("slow" IN_LIST T_LABELS AND NOT VQ_BUILD_SLOW_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  # A case that only runs as the child of another case (its suite's name ends in "Child")
  # is not a case of its own: registered, it would only report itself skipped.
  gtest_discover_tests(${name}
    ${prefix}
    TEST_FILTER "-*Child.*"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 600 ${lock}
               ENVIRONMENT "VQ_FIXTURE_DIR=${VQ_FIXTURE_DIR}")
endfunction()
