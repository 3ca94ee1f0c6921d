# Configures the tree as a user would build it and reads the result: the
# test seams are compiled in only when QL_TEST_SEAMS asks for them (never
# because of the build type), a release build reports the channel "stable",
# and a release build refuses the seams.
file(REMOVE_RECURSE "${WORK_DIR}")

function(configure expect_ok)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
            -DQL_BUILD_TESTS=OFF -DQL_BUILD_PAGES=OFF "-DQL_PAGE_DIR=${PAGE_DIR}" ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_ok AND NOT result EQUAL 0)
    message(FATAL_ERROR "configuring with ${ARGN} failed:\n${err}")
  endif()
  if(NOT expect_ok AND result EQUAL 0)
    message(FATAL_ERROR "configuring with ${ARGN} succeeded but must not")
  endif()
  set(configure_error "${err}" PARENT_SCOPE)
endfunction()

# Every seam's source must be compiled with QL_TEST_SEAMS=<value>.
function(expect_seams value)
  file(READ "${WORK_DIR}/compile_commands.json" commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
  set(found 0)
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    if(file MATCHES "(models/model_server|ipc/test_page_tap|app/startup|parakeet/multitalker|granite5_ctc/session)\\.cpp$")
      string(JSON command GET "${commands}" ${i} command)
      if(NOT command MATCHES "-DQL_TEST_SEAMS=${value}( |$)")
        message(FATAL_ERROR "${file} is not compiled with QL_TEST_SEAMS=${value}:\n${command}")
      endif()
      math(EXPR found "${found} + 1")
    endif()
  endforeach()
  if(NOT found EQUAL 5)
    message(FATAL_ERROR "expected the five seam sources, found ${found}")
  endif()
endfunction()

function(expect_channel channel)
  file(READ "${WORK_DIR}/apps/desktop/generated/app_version.h" header)
  if(NOT header MATCHES "#define QUILLORA_CHANNEL \"${channel}\"")
    message(FATAL_ERROR "expected the channel ${channel}:\n${header}")
  endif()
endfunction()

configure(TRUE -DCMAKE_BUILD_TYPE=Release)
expect_seams(0)
expect_channel(stable)

configure(TRUE -DCMAKE_BUILD_TYPE=Debug)
expect_seams(0)
expect_channel(dev)

configure(TRUE -DCMAKE_BUILD_TYPE=Debug -DQL_TEST_SEAMS=ON)
expect_seams(1)

configure(FALSE -DCMAKE_BUILD_TYPE=Release -DQL_TEST_SEAMS=ON)
if(NOT configure_error MATCHES "QL_TEST_SEAMS cannot be used")
  message(FATAL_ERROR "refused for another reason:\n${configure_error}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "the configurations hold")
