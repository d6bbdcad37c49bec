// File helpers of the tests: a scratch directory that goes with everything
// in it when the test ends (also when it fails), and whole-file reads and
// writes of native paths, byte for byte.
#pragma once

#include <string>
#include <vector>

// A fresh directory under $TMPDIR (default /tmp) named `prefix` and six
// random characters; removed with its contents by the destructor.
class ScratchDir {
 public:
  explicit ScratchDir(const char* prefix = "ws_test_");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file as bytes, "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's contents by `data` (created when absent).
void WriteFile(const std::string& path, const std::string& data);
void AppendFile(const std::string& path, const std::string& data);
// Whether the name exists (a symbolic link counts as itself).
bool Exists(const std::string& path);
// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);
// Creates the directory and its parents.
void MakeDirs(const std::string& path);
