#pragma once
// Golden files of the model layer's tests: the expected text lives under data/; running a test
// with KOVRA_UPDATE_GOLDEN=1 rewrites the files from what the code produced (review the diff).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kovra::testing {

inline std::string data_path(const std::string& name) { return std::string(KOVRA_TEST_DATA_DIR) + "/" + name; }

inline std::string read_data(const std::string& name) {
  std::ifstream in(data_path(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void expect_golden(const std::string& name, const std::string& actual) {
  if (const char* update = std::getenv("KOVRA_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(data_path(name), std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, read_data(name)) << "golden file " << name;
}

}  // namespace kovra::testing
