cmake_minimum_required(VERSION 3.20)
# cmake -P script: compresses IN into OUT with gzip -9n (no name or time
# stamp in the header, so that the result depends on the text alone). The
# output is written under a temporary name and renamed when complete.
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9n -c INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT}.tmp)
  message(FATAL_ERROR "gzip failed on ${IN}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
