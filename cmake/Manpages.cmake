# Manual pages: each docs/man/<name>.<section>.scd is written in scdoc's
# markup; the build fills in the version and turns it into a compressed
# page, <build>/man/<name>.<section>.gz, installed into share/man. Without
# scdoc (Debian package scdoc) the pages are left out with a message.
find_program(SCDOC scdoc)
set(VELMOR_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(VELMOR_MANPAGES_BUILT OFF)
if(NOT SCDOC)
  message(STATUS "scdoc not found: the manual pages are not built (apt-get install scdoc)")
  return()
endif()
set(VELMOR_MANPAGES_BUILT ON)
set(pages)
foreach(page IN LISTS VELMOR_MANPAGES)
  string(REGEX MATCH "[0-9]$" section ${page})
  set(src ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd)
  set(out ${VELMOR_MAN_DIR}/${page}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC} -DIN=${src} -DOUT=${out}
            -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/Manpage.cmake
    DEPENDS ${src} ${CMAKE_CURRENT_LIST_DIR}/Manpage.cmake
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND pages ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(manpages ALL DEPENDS ${pages})
