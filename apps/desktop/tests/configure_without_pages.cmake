# Configures the tree without the page toolchain and expects the program's
# configuration to fail with a clear message instead of embedding test pages.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}" -DQL_BUILD_PAGES=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK_DIR}")
if(result EQUAL 0)
  message(FATAL_ERROR "the tree configured without the page toolchain:\n${err}")
endif()
if(NOT err MATCHES "Quillora needs the built pages")
  message(FATAL_ERROR "configuration failed for another reason:\n${err}")
endif()
message(STATUS "refused as expected")
