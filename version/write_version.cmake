cmake_minimum_required(VERSION 3.20)
# Run as a script (cmake -P) at every build: asks git for the commit the tree
# is at and writes version.h, touching it only when its text changes, so that
# the programs that include it are rebuilt only after a new commit.
#   -DSRC=<source dir> -DOUT=<header> -DTEMPLATE=<version.h.in>
#   -DVELMOR_VERSION=<x.y.z> -DVELMOR_BIN_TO_DATA=<relative path>
set(VELMOR_COMMIT unknown)
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND head)
    set(VELMOR_COMMIT ${head})
    # Uncommitted changes to tracked files are marked, so that a build from a
    # modified tree does not pass for the commit itself.
    execute_process(COMMAND ${GIT} -C ${SRC} diff --quiet HEAD --
                    RESULT_VARIABLE dirty ERROR_QUIET)
    if(NOT dirty EQUAL 0)
      string(APPEND VELMOR_COMMIT "-modified")
    endif()
  endif()
endif()
configure_file(${TEMPLATE} ${OUT} @ONLY)
