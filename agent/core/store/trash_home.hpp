#pragma once
// For tests that move files to the desktop trash: HOME and XDG_DATA_HOME of the test process
// point into a scratch folder on the same device as the test folders, set before anything
// reads them. A test program that includes this header registers it once, for all its tests.
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/testing/files.hpp"

namespace noreth::testing {

class TrashHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(*dir_ / "home");
    ::setenv("HOME", (*dir_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*dir_ / "data").c_str(), 1);
    data_home_ = *dir_ / "data";
  }
  void TearDown() override { dir_.reset(); }
  // The data folder that holds the trash ("Trash").
  static const std::filesystem::path& data_home() { return data_home_; }

 private:
  std::unique_ptr<TempDir> dir_;
  static inline std::filesystem::path data_home_;
};

// One registration per program, however many of its files include this header.
[[maybe_unused]] inline ::testing::Environment* const trash_home =
    ::testing::AddGlobalTestEnvironment(new TrashHome);

}  // namespace noreth::testing
