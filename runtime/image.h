// The start-up memory image: host block, low memory, root node, name
// strings, boot stack and boot global vector.
#pragma once
#include "vm/machine.h"

struct ImageConfig {
  word memupb = 4000000;
  word tallyupb = 1000000;
  const char* rootvar = "VELROOT";
  const char* pathvar = "VELPATH";
  const char* hdrsvar = "VELHDRS";
  const char* scriptsvar = "VELSCRIPTS";
  int boottrace = 0;
  int filetracing = 0;
  int dumpflag = 0;
};

// Lays out the whole image (start-up steps 4 to 11), printing the boot-trace
// lines of those steps. Returns false when the host has no memory for it
// (the caller reports "Insufficient memory for memvec").
bool build_image(const ImageConfig& cfg);

// The print helper whose host address the root node publishes.
int mcprf(const char* format, word a, word b, word c);
