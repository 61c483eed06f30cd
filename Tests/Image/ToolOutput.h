// Runs an outside tool and hands back what it printed.
#pragma once
#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

// Runs a shell command to its end and returns its output with stderr mixed in, throwing
// std::runtime_error if it cannot start or ends with a nonzero status.
inline std::string RunTool(const std::string &command) {
  std::string out;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // This is the raw wait status: exit code 1 shows as 256.
  const int rc = pclose(pipe);
  if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command + "\n" + out);
  return out;
}
