// A private installation per test: settings directory, drive roots C and
// D and a current directory inside one scratch directory, lock waits
// without pauses, and the shared state of the log window and lock table
// put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

class SuiteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Native path of a suite path ("C:\\MAIL\\CFG\\USERS.SYS").
  static std::string Native(const char* suitePath);
  const std::string& root() const { return root_; }
  std::string settings() const { return root_ + "/settings"; }
  std::string cwd() const { return root_ + "/cwd"; }

 private:
  std::string root_;
  std::string oldCwd_;
};

// Whole file as bytes ("" when absent) and writing bytes as they are.
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& data);
// The lines stored in the log window, oldest first.
std::vector<std::string> StoredLines();
// Sets a file's modification time to `t`.
void SetFileTime(const std::string& path, long t);
