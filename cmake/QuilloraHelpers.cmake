# ql_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...])
# One GoogleTest executable; each test case becomes a CTest test carrying the labels.
function(ql_add_test name)
  if(NOT QL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Tests on an X server bring up GTK and WebKit: they let through the leaks
  # those libraries keep for the process's life, and the vptr reports of
  # WebKit's objects built without RTTI. Every other test lets through none,
  # so a leak of ours made through GLib still fails there.
  if(QL_SANITIZE AND "xvfb" IN_LIST T_LABELS)
    list(APPEND T_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0"
         "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/scripts/ubsan.supp")
  elseif(QL_SANITIZE)
    list(APPEND T_ENV "LSAN_OPTIONS=print_suppressions=0")
  endif()
  # A first guess at each test's run time for CTest's schedule, which starts
  # the costliest first so that no slow test is left running alone at the end.
  # Once a build folder has run its tests, CTest keeps their measured times
  # (Testing/Temporary/CTestCostData.txt) and those win.
  set(cost 1)
  if("python-ref" IN_LIST T_LABELS)
    math(EXPR cost "${cost} + 4")
  endif()
  if("integration" IN_LIST T_LABELS)
    math(EXPR cost "${cost} + 4")
  endif()
  if("xvfb" IN_LIST T_LABELS)
    math(EXPR cost "${cost} + 8")
  endif()
  if(T_TIMEOUT GREATER 120)
    math(EXPR cost "${cost} * 2")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QL_SHARED_DATA_DIR="${CMAKE_SOURCE_DIR}/../shared/data")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Discovery flattens its properties into one list, so a value of several
  # items (two labels, two variables) would come apart: the discovered tests
  # get those afterwards.
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${properties_file}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${T_LABELS}]==] ENVIRONMENT [==[${T_ENV}]==] COST ${cost})\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()

# Adds every immediate subfolder of the current folder that holds a CMakeLists.txt.
function(ql_add_module_dirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
