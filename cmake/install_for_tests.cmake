# cmake -DBUILD_DIR=<tree> -DPREFIX=<folder> -DSTAMP=<file> -P install_for_tests.cmake
# Installs a build tree afresh into a folder of its own, as `cmake --install` does for a person, so
# that the end-to-end tests start the programs from the installed tree. The folder is emptied first:
# a file the install no longer makes must not keep a test passing.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Installing ${BUILD_DIR} into ${PREFIX} failed")
endif()
file(TOUCH "${STAMP}")
