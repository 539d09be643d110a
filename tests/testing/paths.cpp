#include "tests/testing/paths.hpp"

#include <cstdlib>

namespace qorv_testing {

const std::string& source_dir() {
  static const std::string dir = [] {
    if (const char* env = std::getenv("QORV_SOURCE_DIR"); env != nullptr && *env != '\0') {
      return std::string(env);
    }
    return std::string(QORV_CONFIGURED_SOURCE_DIR);
  }();
  return dir;
}

const std::string& fixtures_dir() {
  static const std::string dir = source_dir() + "/tests/fixtures";
  return dir;
}

}  // namespace qorv_testing
