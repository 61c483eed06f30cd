// dxesim run in-process as a user runs it; its tests' scratch folders come from ScratchDir.h.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Cli.h"
#include "ScratchDir.h"

namespace clirun {

struct CliRun {
  int code;
  std::string out, err;
};

inline CliRun Dxesim(std::vector<std::string> args) {
  args.insert(args.begin(), "dxesim");
  std::vector<const char *> argv;
  for (const auto &a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int code = sim::dxesim::RunDxesim(static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, out.str(), err.str()};
}

}  // namespace clirun
