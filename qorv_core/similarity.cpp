#include "qorv_core/similarity.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

std::vector<double> cosine(const std::vector<double>& reference,
                           const std::vector<std::vector<double>>& candidates) {
  double ref_norm = 0;
  for (double x : reference) ref_norm += x * x;
  ref_norm = std::sqrt(ref_norm);
  std::vector<double> out;
  out.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (c.size() != reference.size()) {
      throw ValueError("Vectors must have the same length: the reference has " +
                       std::to_string(reference.size()) + " values, candidate " +
                       std::to_string(i) + " has " + std::to_string(c.size()));
    }
    double dot = 0;
    double norm = 0;
    for (size_t k = 0; k < c.size(); ++k) {
      dot += reference[k] * c[k];
      norm += c[k] * c[k];
    }
    norm = std::sqrt(norm);
    // Rounding can step just past ±1 for parallel vectors.
    out.push_back(ref_norm == 0 || norm == 0 ? 0.0
                                             : std::clamp(dot / (ref_norm * norm), -1.0, 1.0));
  }
  return out;
}

}  // namespace qorv_core
