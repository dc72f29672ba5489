// A temporary directory for fixture files, removed with everything in it.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "runtime/filenames.h"
#include "runtime/image.h"

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velrtXXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes bytes to the file rel (directories created); returns its full path.
  std::string write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::path p = std::filesystem::path(path) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return p.string();
  }
};

// A fresh start-up image of 100000 words with no tally vector, file tracing off.
inline bool small_image() {
  ImageConfig cfg;
  cfg.memupb = 100000;
  cfg.tallyupb = 0;
  if (!build_image(cfg)) return false;
  filetracing = 0;
  return true;
}
