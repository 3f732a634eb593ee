// A TMPDIR of its own for a whole test binary: the connector pipe directory
// lies below TMPDIR, so pipes never meet those of another binary running at
// the same time. Register it once per binary:
//   const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("ami"));
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vorla::testing {

class TmpDirEnv : public ::testing::Environment {
 public:
  explicit TmpDirEnv(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    std::string tmpl = "/tmp/vorla-" + name_ + "-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static const std::string& Dir() { return dir_; }

 private:
  std::string name_;
  static inline std::string dir_;
};

}  // namespace vorla::testing
