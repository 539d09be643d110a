// Where the tests find the source tree and the fixtures, without baking the path into every
// test unit (so a clone in another folder still hits the compiler cache).
#pragma once

#include <string>

namespace qorv_testing {

// The repository root: $QORV_SOURCE_DIR when set, else the tree this build was configured from.
const std::string& source_dir();
// source_dir() + "/tests/fixtures".
const std::string& fixtures_dir();

}  // namespace qorv_testing
