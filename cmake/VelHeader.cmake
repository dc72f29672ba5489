# Writes a Vel header from an assembler header, so that the two always name
# the same globals and constants: resident.velh from resident.oms and
# kernel.velh from kernel.oms. Run as a script:
#   cmake -DIN=kernel.oms -DOUT=kernel.velh [-DCONSTS=upper] -P VelHeader.cmake
#   ".global name = n  ; text"  becomes  "global name = n;  // text"
#   "name = expression ; text"  becomes  "const name = expression;  // text"
#                               (CONSTS=upper: "const NAME = ...", and every
#                               such name inside the expressions too)
#   ".include "x.oms"  ; text"  becomes  "import "x.velh";  // text"
#   "; text"                    becomes  "// text"
# The kernel's Vel sources write its constants in upper case (OP_WAITPKT)
# where its assembler sources write op_waitpkt; CONSTS=upper gives them the
# Vel spelling.
file(STRINGS "${IN}" lines)
get_filename_component(in_name "${IN}" NAME)
get_filename_component(out_name "${OUT}" NAME)
set(out "// ${out_name}: generated from ${in_name} at build time; edit that file.\n")

# The constants' names first, so that an expression naming one (n = m + 1)
# gets the same spelling.
set(const_names "")
if(CONSTS STREQUAL "upper")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*=")
      list(APPEND const_names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
elseif(DEFINED CONSTS AND NOT CONSTS STREQUAL "")
  message(FATAL_ERROR "VelHeader.cmake: CONSTS is 'upper' or unset, not '${CONSTS}'")
endif()
function(vel_spelling expr result)
  foreach(name IN LISTS const_names)
    string(TOUPPER "${name}" upper)
    string(REGEX REPLACE "(^|[^A-Za-z0-9_])${name}([^A-Za-z0-9_]|$)" "\\1${upper}\\2" expr "${expr}")
    # A name twice in a row ("a+a") shares the character between them: once more.
    string(REGEX REPLACE "(^|[^A-Za-z0-9_])${name}([^A-Za-z0-9_]|$)" "\\1${upper}\\2" expr "${expr}")
  endforeach()
  set(${result} "${expr}" PARENT_SCOPE)
endfunction()

set(lineno 0)
foreach(line IN LISTS lines)
  math(EXPR lineno "${lineno} + 1")
  set(comment "")
  set(code "${line}")
  string(FIND "${line}" ";" semi)
  if(semi GREATER -1)
    string(SUBSTRING "${line}" ${semi} -1 comment)
    string(SUBSTRING "${line}" 0 ${semi} code)
    string(REGEX REPLACE "^;" "//" comment "${comment}")
  endif()
  string(STRIP "${code}" code)
  set(decl "")
  if(code STREQUAL "")
    string(APPEND out "${comment}\n")
    continue()
  elseif(code MATCHES "^\\.global[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*(.+)$")
    string(STRIP "${CMAKE_MATCH_2}" value)
    set(decl "global ${CMAKE_MATCH_1} = ${value};")
  elseif(code MATCHES "^\\.include[ \t]+\"([^\"]*)\\.oms\"$")
    set(decl "import \"${CMAKE_MATCH_1}.velh\";")
  elseif(code MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*(.+)$")
    set(name "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" value)
    if(CONSTS STREQUAL "upper")
      string(TOUPPER "${name}" name)
      vel_spelling("${value}" value)
    endif()
    set(decl "const ${name} = ${value};")
  else()
    message(FATAL_ERROR "${IN}:${lineno}: a line the Vel header cannot express: ${line}")
  endif()
  string(APPEND out "${decl}")
  if(NOT comment STREQUAL "")
    string(APPEND out "  ${comment}")
  endif()
  string(APPEND out "\n")
endforeach()
# Written only when it changes, so that programs importing it are not rebuilt
# for nothing.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL out)
  file(WRITE "${OUT}.tmp" "${out}")
  file(RENAME "${OUT}.tmp" "${OUT}")
endif()
