# The Debian package: `cpack -G DEB` in the build folder writes
# velmor_<version>_<arch>.deb with everything that `cmake --install` puts
# under /usr. Its dependencies are computed from the programs' shared
# libraries (dpkg-shlibdeps, from the Debian package dpkg-dev).
set(VELMOR_PACKAGE_MAINTAINER "velmor developers <velmor@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELMOR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host for a word-addressed 32-bit virtual machine")
set(CPACK_PACKAGE_DESCRIPTION
"velmor lays out the memory of a word-addressed 32-bit virtual machine,
boots a small resident system from five segment files and runs its code in
an interpreter, with system calls, device threads (clock, terminal, file
operations, TCP) and memory dumps around it.

The package also holds veltalk, which joins a terminal to one TCP
connection, the assembler omasm, the disassembler omdis, the runner omrun,
example programs and the documentation.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
# The package's changelog must name the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog VELMOR_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VELMOR_CHANGELOG_TOP MATCHES "^velmor \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with an entry for version ${PROJECT_VERSION}")
endif()

include(CPack)
