// A whole file as text, "" when it cannot be read (for tests that compare or
// parse files of the source tree or of a run).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vorla::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vorla::testing
