# The Debian package of the installed tree (cpack -G DEB in a release build tree), installed under
# the configured prefix (/opt/kovra by default).

set(CPACK_PACKAGE_NAME kovra-agent-runtime)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR Kovra)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local back end of the Kovra desktop assistant, with its helper programs")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kovra <runtime@kovra.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_GENERATOR DEB)
# The messaging manifest holds the launcher's absolute path: the package is staged through DESTDIR
# so that the prefix the tree is installed to is the one it runs from.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# The libraries the programs link come from dpkg-shlibdeps; those they open only on first use
# (each a LazyLibrary of the code) and the programs they run are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4, libglib2.0-0, libjpeg62-turbo, libpng16-16, libvips42, libwebp7, libx11-6, libxrandr2, libxtst6, libzip4, bubblewrap")
# The desktop tool opens applications (gio, gtk-launch) and reads the clipboard (xclip); skills are
# imported with git; the accessibility bus serves the capture helper.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "at-spi2-core, git, libglib2.0-bin, libgtk-3-bin, xclip")
include(CPack)
