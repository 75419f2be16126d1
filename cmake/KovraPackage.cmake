# The Debian package of the installed tree (cpack -G DEB in a release build tree), installed under
# the configured prefix (/opt/kovra by default).

# The package's version is the runtime's own, the text its log writes when it starts, in Debian's
# form: a pre-release's "-" becomes "~", which sorts before the release it leads to (0.5.0~beta.13
# < 0.5.0), where "-" would start a Debian revision that sorts after it.
set(kovra_version_header ${PROJECT_SOURCE_DIR}/runtime/program/include/kovra/runtime/program/runtime_init.hpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kovra_version_header})
file(STRINGS ${kovra_version_header} kovra_version_line REGEX "kRuntimeVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kRuntimeVersion = \"([^\"]+)\".*" "\\1" kovra_runtime_version "${kovra_version_line}")
if(NOT kovra_runtime_version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+[-+.0-9A-Za-z]*$")
  message(FATAL_ERROR "No runtime version text (kRuntimeVersion) in ${kovra_version_header}")
endif()
string(REPLACE "-" "~" kovra_package_version "${kovra_runtime_version}")

set(CPACK_PACKAGE_NAME kovra-agent-runtime)
set(CPACK_PACKAGE_VERSION ${kovra_package_version})
set(CPACK_PACKAGE_VENDOR Kovra)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local back end of the Kovra desktop assistant, with its helper programs")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kovra <runtime@kovra.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# The messaging manifest holds the launcher's absolute path: the package is staged through DESTDIR
# so that the prefix the tree is installed to is the one it runs from.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# Depends: the libraries the programs link, as dpkg-shlibdeps finds them in the staged tree, and
# those they open only on first use (each a LazyLibrary of the code: libgio, libvips, libzip,
# libcurl, libX11, libXtst, libXss, libXrandr, libwebp, libjpeg, libpng) with the programs they run,
# named here; package_depends.cmake merges the two, each package once.
set(CPACK_KOVRA_OPENED_DEPENDS
    libcurl4 libglib2.0-0 libjpeg62-turbo libpng16-16 libvips42 libwebp7 libx11-6 libxrandr2 libxss1 libxtst6
    libzip4 bubblewrap)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake)
# The desktop tool opens applications (gio, gtk-launch) and reads the clipboard (xclip); skills are
# imported with git; the accessibility bus serves the capture helper.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "at-spi2-core, git, libglib2.0-bin, libgtk-3-bin, xclip")

# The package holds the prefix and what is below it, never the folders above it (/opt): dpkg would
# take those for the package's own and try to remove them with it, warning "directory '/opt' not
# empty so not removed", or removing a folder of the system's that happened to be empty.
# package_parents.cmake takes their entries out of the made package; its preinst makes them where
# they are missing.
get_filename_component(kovra_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
get_filename_component(kovra_prefix_parent "${kovra_prefix}" DIRECTORY)
set(CPACK_KOVRA_PREFIX "${kovra_prefix}")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_parents.cmake)
set(kovra_preinst ${CMAKE_BINARY_DIR}/package/preinst)
file(WRITE ${kovra_preinst}.in "#!/bin/sh\nset -e\nmkdir -p '${kovra_prefix_parent}'\n")
file(COPY_FILE ${kovra_preinst}.in ${kovra_preinst} ONLY_IF_DIFFERENT)
file(CHMOD ${kovra_preinst} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
     WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${kovra_preinst})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
