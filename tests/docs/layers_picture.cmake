# Checks the drawn layers picture (cmake -DSVG=path -P this file): an SVG
# that names the project's libraries and programs, and nothing of the
# tests, GoogleTest, the thread library or the benchmarks.
file(READ "${SVG}" svg)
if(NOT svg MATCHES "^(<\\?xml[^>]*>)?[ \n\r\t]*(<!--[^>]*-->[ \n\r\t]*|<!DOCTYPE[^>]*>[ \n\r\t]*)*<svg")
  message(FATAL_ERROR "${SVG} is not an SVG picture")
endif()
foreach(name velbase velvm velruntime veldevices velservices veldebug kblib velinspect omasm_lib
             velc_lib velmor veltalk omasm omdis omrun velc omdump omprof)
  if(NOT svg MATCHES ">${name}</text>")
    message(FATAL_ERROR "the layers picture does not show ${name}")
  endif()
endforeach()
foreach(name gtest gmock Threads _tests test_support vmbench talkflood _fuzz _replay)
  if(svg MATCHES ">[^<]*${name}[^<]*</text>")
    message(FATAL_ERROR "the layers picture shows ${name}, which is not part of the layers")
  endif()
endforeach()
message(STATUS "the layers picture shows the libraries and programs and nothing else")
