// A scratch folder of this test and process under the test temporary folder, made empty, and
// removed with everything in it when the process ends: ctest runs every test in a process of its
// own, so a run of the suites leaves nothing behind (some tests write flash dumps of megabytes).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace scratch {

inline std::filesystem::path ScratchDir(const std::string &prefix) {
  struct Made {
    std::set<std::filesystem::path> dirs;
    ~Made() {
      std::error_code ignored;
      for (const auto &dir : dirs) std::filesystem::remove_all(dir, ignored);
    }
  };
  static Made made;
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  // A parameterised test's name holds a '/': one folder, not a folder in a folder.
  std::string name = prefix + "-" + std::to_string(getpid()) + "-" + (test != nullptr ? test->name() : "outside-a-test");
  for (char &c : name)
    if (c == '/') c = '.';
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / name;
  if (made.dirs.insert(dir).second) std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace scratch
