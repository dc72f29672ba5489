# Writes resident.velh, the Vel header of the resident system, from the
# assembler header resident.oms, so that both always name the same globals
# and constants. Run as a script:
#   cmake -DIN=resident.oms -DOUT=resident.velh -P VelHeader.cmake
#   ".global name = n  ; text"  becomes  "global name = n;  // text"
#   "name = expression ; text"  becomes  "const name = expression;  // text"
#   "; text"                    becomes  "// text"
file(STRINGS "${IN}" lines)
set(out "// resident.velh: generated from resident.oms at build time; edit that file.\n")
foreach(line IN LISTS lines)
  set(comment "")
  set(code "${line}")
  string(FIND "${line}" ";" semi)
  if(semi GREATER -1)
    string(SUBSTRING "${line}" ${semi} -1 comment)
    string(SUBSTRING "${line}" 0 ${semi} code)
    string(REGEX REPLACE "^;" "//" comment "${comment}")
  endif()
  string(STRIP "${code}" code)
  if(code STREQUAL "")
    string(APPEND out "${comment}\n")
  elseif(code MATCHES "^\\.global[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*(.+)$")
    string(STRIP "${CMAKE_MATCH_2}" value)
    string(APPEND out "global ${CMAKE_MATCH_1} = ${value};")
    if(NOT comment STREQUAL "")
      string(APPEND out "  ${comment}")
    endif()
    string(APPEND out "\n")
  elseif(code MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*(.+)$")
    string(STRIP "${CMAKE_MATCH_2}" value)
    string(APPEND out "const ${CMAKE_MATCH_1} = ${value};")
    if(NOT comment STREQUAL "")
      string(APPEND out "  ${comment}")
    endif()
    string(APPEND out "\n")
  else()
    message(FATAL_ERROR "${IN}: a line the Vel header cannot express: ${line}")
  endif()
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
