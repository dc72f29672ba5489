# Joins segment files into one: a segment file is a sequence of sections,
# so their texts one after the other make a segment of all their sections.
#   cmake -DOUT=file "-DPARTS=a;b;c" -P SegmentJoin.cmake
# The result is written beside OUT and renamed into place, so that a failed
# run never leaves a half-written segment.
set(text "")
foreach(part IN LISTS PARTS)
  file(READ "${part}" t)
  string(APPEND text "${t}")
  if(NOT t MATCHES "\n$")
    string(APPEND text "\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
