# What `cmake --graphviz` draws for this project: its own libraries and
# programs and the links between them, one graph in one file. The layers
# picture (build/docs/layers.svg) and scripts/check_layers.sh read it.
set(GRAPHVIZ_GRAPH_NAME "velmor")
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_CUSTOM_TARGETS FALSE)
# Test programs and their support, GoogleTest, the thread library, and the
# benchmark programs are not part of the layers.
set(GRAPHVIZ_IGNORE_TARGETS "^GTest::" "^gtest" "^gmock" "^Threads::" "_tests$" "^test_support$"
    "_replay$" "_fuzz$" "^vmbench$" "^talkflood$")
