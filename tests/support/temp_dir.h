// A folder of a unit test's own under the system's temporary folder, removed
// with everything in it when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testsupport {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = std::filesystem::temp_directory_path() / "tolvern-unit-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::string file(const std::string& name) const { return (path / name).string(); }
};

}  // namespace testsupport
