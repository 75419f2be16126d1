# Run by cpack once the tree is staged (CPACK_PRE_BUILD_SCRIPTS): the package's Depends are the
# packages dpkg-shlibdeps finds for the libraries the staged programs link, with the versions it
# asks for, followed by those of CPACK_KOVRA_OPENED_DEPENDS that it did not name: each package once.

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(programs)
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND programs "${file}")
  endif()
endforeach()

# dpkg-shlibdeps looks for debian/control in its working folder; the folder leaves the stage again
# before anything is packed.
set(scratch "${CPACK_TEMPORARY_DIRECTORY}/debian")
file(MAKE_DIRECTORY "${scratch}")
file(WRITE "${scratch}/control" "")
execute_process(COMMAND dpkg-shlibdeps -O ${programs}
                WORKING_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}"
                OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${scratch}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${errors}")
endif()

string(REGEX REPLACE "^.*shlibs:Depends=" "" found "${found}")
string(REPLACE ", " ";" depends "${found}")
set(named)
foreach(entry IN LISTS depends)
  string(REGEX REPLACE "[ (|].*" "" name "${entry}")
  list(APPEND named "${name}")
endforeach()
foreach(package IN LISTS CPACK_KOVRA_OPENED_DEPENDS)
  list(FIND named "${package}" at)
  if(at EQUAL -1)
    list(APPEND depends "${package}")
    list(APPEND named "${package}")
  endif()
endforeach()
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
