// The one error a bad board file produces: file, line and key. Kept apart from the TOML reader
// so that code which only reads boards need not compile the TOML library's headers.
#pragma once
#include <stdexcept>
#include <string>

namespace sim {

// The one error a bad board file produces.
class BoardError : public std::runtime_error {
 public:
  BoardError(std::string file, int line, std::string key, std::string message);
  const std::string &File() const { return file_; }
  int Line() const { return line_; }
  const std::string &Key() const { return key_; }

 private:
  std::string file_;
  int line_;
  std::string key_;
};

}  // namespace sim
