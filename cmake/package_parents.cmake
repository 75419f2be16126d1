# Run by cpack once the package is made (CPACK_POST_BUILD_SCRIPTS): takes the entries of the
# folders above the install prefix (CPACK_KOVRA_PREFIX) out of the package's data archive, so that
# dpkg never counts them among the package's files (KovraPackage.cmake).

set(parents)
get_filename_component(folder "${CPACK_KOVRA_PREFIX}" DIRECTORY)
while(NOT folder STREQUAL "/")
  list(APPEND parents ".${folder}/")
  get_filename_component(folder "${folder}" DIRECTORY)
endwhile()

function(kovra_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${parts}" RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${errors}")
  endif()
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$" OR NOT parents)
    continue()
  endif()
  set(parts "${package}.parts")
  file(REMOVE_RECURSE "${parts}")
  file(MAKE_DIRECTORY "${parts}")
  kovra_run(ar x "${package}")
  if(NOT EXISTS "${parts}/data.tar.gz")
    message(FATAL_ERROR "${package} has no data.tar.gz")
  endif()
  kovra_run(gzip -d data.tar.gz)
  kovra_run(tar --delete --no-recursion -f data.tar ${parents})
  kovra_run(gzip -9n data.tar)
  file(REMOVE "${package}")
  # dpkg reads the members in this order.
  kovra_run(ar rc "${package}" debian-binary control.tar.gz data.tar.gz)
  file(REMOVE_RECURSE "${parts}")
endforeach()
