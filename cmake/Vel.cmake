# Compiling Vel sources into segment files at build time.
#
#   vel_segment(<target> <source> <output> [SOURCES <source>...]
#               [IMPORT_DIRS <dir>...] [DEPENDS <file>...] [OPTIONS <velc option>...])
#
# Adds a custom command that runs velc on <source> (relative paths are taken
# from the current source directory) and writes the segment file <output>
# (relative paths are taken from the current binary directory), and a target
# <target>, built by default. SOURCES are further files of the same program,
# given to velc after <source>, in that order. The command reruns when velc,
# a source or any file one imports changes: velc writes the list of files it
# read (every source among them) into <output>.d. IMPORT_DIRS are searched for imports after the source's own
# directory; resident.velh and kernel.velh are always found (velc looks in
# VEL_HEADER_DIR).

# The Vel headers of the resident system are made from its assembler
# headers, so that the two always agree: resident.velh from resident.oms,
# kernel.velh from kernel.oms (with its constants in upper case, as the
# kernel's Vel sources spell them).
set(VEL_HEADER_DIR ${CMAKE_BINARY_DIR}/velhdrs)
set(VEL_HEADERS)
foreach(hdr resident kernel)
  set(consts "")
  if(hdr STREQUAL "kernel")
    set(consts -DCONSTS=upper)
  endif()
  add_custom_command(
    OUTPUT ${VEL_HEADER_DIR}/${hdr}.velh
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VEL_HEADER_DIR}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/sysomb/include/${hdr}.oms
            -DOUT=${VEL_HEADER_DIR}/${hdr}.velh ${consts} -P ${CMAKE_SOURCE_DIR}/cmake/VelHeader.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/sysomb/include/${hdr}.oms ${CMAKE_SOURCE_DIR}/cmake/VelHeader.cmake
    COMMENT "Writing ${hdr}.velh"
    VERBATIM)
  list(APPEND VEL_HEADERS ${VEL_HEADER_DIR}/${hdr}.velh)
endforeach()
add_custom_target(vel_headers ALL DEPENDS ${VEL_HEADERS})

function(vel_segment target source output)
  cmake_parse_arguments(VEL "" "" "SOURCES;IMPORT_DIRS;DEPENDS;OPTIONS" ${ARGN})
  set(srcs)
  set(names "${source}" ${VEL_SOURCES})
  list(JOIN names " " names)
  foreach(s IN ITEMS "${source}" ${VEL_SOURCES})
    get_filename_component(abs "${s}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND srcs "${abs}")
  endforeach()
  get_filename_component(out "${output}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(outdir "${out}" DIRECTORY)
  set(args -o "${out}" --depfile "${out}.d" ${VEL_OPTIONS})
  foreach(dir IN LISTS VEL_IMPORT_DIRS)
    get_filename_component(d "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND args -I "${d}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    BYPRODUCTS "${out}.dbg"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND $<TARGET_FILE:velc> ${args} ${srcs}
    DEPENDS velc ${srcs} ${VEL_DEPENDS}
    DEPFILE "${out}.d"
    COMMENT "Compiling ${names}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${out}")
  add_dependencies(${target} vel_headers)
endfunction()
