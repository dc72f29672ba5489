# The layers picture: the link graph of the project's libraries and programs
# (cmake --graphviz, with CMakeGraphVizOptions.cmake saying what it draws)
# drawn by Graphviz's dot into docs/layers.svg of the build folder. The
# graph comes from a scratch configuration of the sources without the
# tests, so that it shows the product alone. Without dot the step is left
# out.
find_program(VELMOR_DOT dot)
if(NOT VELMOR_DOT)
  message(STATUS "dot not found: docs/layers.svg is not drawn (Debian: apt-get install graphviz)")
  return()
endif()

set(_layers_dir ${CMAKE_BINARY_DIR}/docs)
set(_layers_scratch ${_layers_dir}/layers-graph)
# Redrawn when a build file changes.
file(GLOB _layers_inputs CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/CMakeLists.txt ${CMAKE_SOURCE_DIR}/CMakeGraphVizOptions.cmake
  ${CMAKE_SOURCE_DIR}/cmake/*.cmake ${CMAKE_SOURCE_DIR}/*/CMakeLists.txt
  ${CMAKE_SOURCE_DIR}/*/*/CMakeLists.txt)
list(FILTER _layers_inputs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/(tests|build[^/]*)/")
add_custom_command(
  OUTPUT ${_layers_dir}/layers.svg
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_layers_scratch}
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${_layers_scratch} -G ${CMAKE_GENERATOR}
          -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
          -DVELMOR_TESTS=OFF --log-level=ERROR --graphviz=${_layers_scratch}/layers.dot
  # Drawn beside, then moved in place: never a half-written picture.
  COMMAND ${VELMOR_DOT} -Tsvg ${_layers_scratch}/layers.dot -o ${_layers_dir}/layers.svg.part
  COMMAND ${CMAKE_COMMAND} -E rename ${_layers_dir}/layers.svg.part ${_layers_dir}/layers.svg
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_layers_scratch}
  DEPENDS ${_layers_inputs}
  COMMENT "Drawing the layers picture docs/layers.svg"
  VERBATIM)
add_custom_target(layers_picture ALL DEPENDS ${_layers_dir}/layers.svg)
