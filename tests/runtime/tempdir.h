// Fixture files in a temporary directory, and a small start-up image.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "runtime/filenames.h"
#include "runtime/image.h"
#include "tests/support/tempdir.h"

using testsupport::TempDir;

// A fresh start-up image of 100000 words with no tally vector, file tracing off.
inline bool small_image() {
  ImageConfig cfg;
  cfg.memupb = 100000;
  cfg.tallyupb = 0;
  if (!build_image(cfg)) return false;
  filetracing = 0;
  return true;
}
