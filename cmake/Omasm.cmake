# Assembling Ombra assembler sources (.oms) into segment files at build time.
#
#   omasm_segment(<target> <source> <output>
#                 [BINARY] [LISTING <file>]
#                 [INCLUDE_DIRS <dir>...] [DEPENDS <file>...])
#
# Adds a custom command that runs omasm on <source> (relative paths are taken
# from the current source directory) and writes the segment file <output>
# (relative paths are taken from the current binary directory), and a target
# <target>, built by default, that other targets can depend on. The command
# reruns when omasm, the source or any file it includes changes: omasm writes
# the list of files it read into <output>.d. BINARY writes binary sections;
# LISTING also writes a listing; INCLUDE_DIRS are searched for .include files;
# DEPENDS adds further dependencies.
function(omasm_segment target source output)
  cmake_parse_arguments(OMS "BINARY" "LISTING" "INCLUDE_DIRS;DEPENDS" ${ARGN})
  get_filename_component(src "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(out "${output}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(outdir "${out}" DIRECTORY)
  set(args -o "${out}" --depfile "${out}.d")
  set(outputs "${out}")
  if(OMS_BINARY)
    list(APPEND args --binary)
  endif()
  if(OMS_LISTING)
    get_filename_component(lst "${OMS_LISTING}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    list(APPEND args -l "${lst}")
    list(APPEND outputs "${lst}")
  endif()
  foreach(dir IN LISTS OMS_INCLUDE_DIRS)
    get_filename_component(d "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND args -I "${d}")
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${outdir}"
    COMMAND $<TARGET_FILE:omasm> ${args} "${src}"
    DEPENDS omasm "${src}" ${OMS_DEPENDS}
    DEPFILE "${out}.d"
    COMMENT "Assembling ${source}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
