// A fresh temporary directory under TMPDIR (or /tmp), removed with
// everything in it when the object goes.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

struct TempDir {
  std::string path;

  explicit TempDir(const std::string& prefix = "velmor") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Full path of rel inside the directory.
  std::string file(const std::string& rel) const { return path + "/" + rel; }
  // Writes bytes to rel (directories created as needed); returns its full path.
  std::string write(const std::string& rel, const std::string& bytes) const {
    std::filesystem::path p = file(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    return p.string();
  }
  // The bytes of rel ("" when it cannot be read).
  std::string read(const std::string& rel) const {
    std::ifstream in(file(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& rel) const {
    std::error_code ec;
    return std::filesystem::exists(file(rel), ec);
  }
};

}  // namespace testsupport
