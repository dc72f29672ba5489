# Installing velmor: `cmake --install <build> [--prefix P]` (DESTDIR is
# respected), and the Debian package (`cpack -G DEB` in the build folder).
#
# Installed layout (P is the prefix, /usr/local by default, /usr in the
# package):
#   P/bin/velmor                    launcher (packaging/velmor-launcher.sh.in)
#   P/libexec/velmor/velmor         the velmor program itself
#   P/bin/<program>                 the programs of VELMOR_INSTALL_PROGRAMS
#   P/share/velmor/sysomb/          the resident system's five segment files
#   P/share/velmor/examples/        example programs for `run`, with sources
#   P/share/velmor/include/         headers of VELMOR_INSTALL_HEADERS
#   P/share/man/man1, man7          manual pages (docs/man/*.scd)
#   P/share/doc/velmor/             README, docs/, copyright, changelog
#
# Adding a program, a header, a document or a manual page is one line in the
# lists below (for all but a document, also one in the test's list
# tests/install/installed_files.txt); a program
# that answers --version links velmor_version (see version/CMakeLists.txt).
include(GNUInstallDirs)

# Programs installed as they are. The list names build targets.
set(VELMOR_INSTALL_PROGRAMS
  veltalk
  omasm
  omdis
  omrun
  velc
  omdump
  omprof
)

# Files that programs for the resident system include.
set(VELMOR_INSTALL_HEADERS
  ${PROJECT_SOURCE_DIR}/sysomb/include/resident.oms
  ${CMAKE_BINARY_DIR}/velhdrs/resident.velh
  ${PROJECT_SOURCE_DIR}/sysomb/include/kernel.oms
  ${CMAKE_BINARY_DIR}/velhdrs/kernel.velh
)

# Documents installed into share/doc/velmor.
set(VELMOR_INSTALL_DOCS
  README.md
  docs/architecture.md
  docs/debugging.md
  docs/devices.md
  docs/install.md
  docs/instructions.md
  docs/jit.md
  docs/omasm.md
  docs/resident.md
  docs/result-codes.md
  docs/syscalls.md
  docs/testing.md
  docs/vel.md
  docs/veltalk.md
)

# Manual pages: docs/man/<name>.<section>.scd each.
set(VELMOR_MANPAGES
  velmor.1
  veltalk.1
  omasm.1
  omdis.1
  omrun.1
  velc.1
  omdump.1
  omprof.1
  ombra.7
)

set(VELMOR_DATADIR ${CMAKE_INSTALL_DATADIR}/velmor)
set(VELMOR_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/velmor)
set(VELMOR_STAGE ${CMAKE_BINARY_DIR}/install-files)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

foreach(prog IN LISTS VELMOR_INSTALL_PROGRAMS)
  if(NOT TARGET ${prog})
    message(FATAL_ERROR "VELMOR_INSTALL_PROGRAMS names ${prog}, which is not a target")
  endif()
  install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# velmor itself, and the launcher that users run as velmor. The launcher
# finds the program and the data relative to its own folder, so that the
# installed tree works under any prefix and from a DESTDIR staging folder.
install(TARGETS velmor RUNTIME DESTINATION ${VELMOR_LIBEXECDIR})
file(RELATIVE_PATH VELMOR_REL_REAL ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBEXECDIR}/velmor/velmor)
file(RELATIVE_PATH VELMOR_REL_DATA ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_DATADIR}/velmor)
configure_file(${PROJECT_SOURCE_DIR}/packaging/velmor-launcher.sh.in
               ${VELMOR_STAGE}/velmor @ONLY)
install(PROGRAMS ${VELMOR_STAGE}/velmor DESTINATION ${CMAKE_INSTALL_BINDIR})

# The resident system as assembled in the build folder, and the examples
# (the assembled programs, and their sources beside them).
foreach(seg boot klib blib syslib dlib)
  install(FILES ${CMAKE_BINARY_DIR}/sysomb/${seg} DESTINATION ${VELMOR_DATADIR}/sysomb)
endforeach()
# The kernel's functions' names and source lines, for the debugger and omdump.
install(FILES ${CMAKE_BINARY_DIR}/sysomb/klib.dbg DESTINATION ${VELMOR_DATADIR}/sysomb)
install(DIRECTORY ${CMAKE_BINARY_DIR}/examples/ DESTINATION ${VELMOR_DATADIR}/examples
        PATTERN "*.d" EXCLUDE PATTERN "*.lst" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sysomb/examples/ DESTINATION ${VELMOR_DATADIR}/examples
        FILES_MATCHING PATTERN "*.oms" PATTERN "*.vel")
install(FILES ${VELMOR_INSTALL_HEADERS} DESTINATION ${VELMOR_DATADIR}/include)

# Documentation. The changelog is kept in the form Debian reads and installed
# compressed, as the package needs it.
list(TRANSFORM VELMOR_INSTALL_DOCS PREPEND ${PROJECT_SOURCE_DIR}/)
install(FILES ${VELMOR_INSTALL_DOCS} ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_command(
  OUTPUT ${VELMOR_STAGE}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/packaging/changelog
          -DOUT=${VELMOR_STAGE}/changelog.gz -P ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(velmor_changelog ALL DEPENDS ${VELMOR_STAGE}/changelog.gz)
install(FILES ${VELMOR_STAGE}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(${CMAKE_CURRENT_LIST_DIR}/Manpages.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
