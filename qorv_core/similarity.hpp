// cosine: similarity of one reference vector to each of several candidates.
//
//   std::vector<double> s = qorv_core::cosine({1, 0}, {{1, 0}, {0, 2}, {-1, 0}});  // 1, 0, -1
#pragma once

#include <vector>

namespace qorv_core {

// One similarity per candidate, in candidate order. A zero vector (reference or
// candidate) has similarity 0.0 to anything; a candidate whose length differs from the
// reference's is a ValueError naming both lengths.
std::vector<double> cosine(const std::vector<double>& reference,
                           const std::vector<std::vector<double>>& candidates);

}  // namespace qorv_core
