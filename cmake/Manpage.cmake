cmake_minimum_required(VERSION 3.20)
# cmake -P script: one manual page. Replaces @VERSION@ in the scdoc source
# IN, runs scdoc on it and compresses the page into OUT (gzip -9n). Also
# leaves the uncompressed page beside OUT, without the .gz, for the lint.
get_filename_component(dir ${OUT} DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" page ${OUT})
file(MAKE_DIRECTORY ${dir})
file(READ ${IN} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE ${page}.scd "${text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${page}.scd OUTPUT_FILE ${page}.tmp
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE ${page}.tmp)
  message(FATAL_ERROR "scdoc failed on ${IN}: ${err}")
endif()
file(RENAME ${page}.tmp ${page})
execute_process(COMMAND gzip -9n -c INPUT_FILE ${page} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
