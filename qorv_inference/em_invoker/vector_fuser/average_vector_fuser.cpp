/*
 * Fuses equally long vectors into one by averaging each position, plainly when no weights are set
 * and in proportion to the weights otherwise.
 */
#include "qorv_inference/em_invoker/vector_fuser/average_vector_fuser.hpp"

#include <string>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::em_invoker::vector_fuser {

qorv_inference::schema::Vector AverageVectorFuser::_fuse(
    const std::vector<qorv_inference::schema::Vector>& vectors) const {
  // Taking the dimension from the first vector and indexing the others by it relies on fuse having
  // validated the input.
  const std::size_t n = vectors.size();
  const std::size_t dimension = vectors.front().size();
  if (weights && !weights->empty() && weights->size() != n) {
    throw qorv_core::ValueError("Number of weights (" + std::to_string(weights->size()) +
                                ") must match number of vectors (" + std::to_string(n) + ").");
  }
  qorv_inference::schema::Vector out(dimension, 0.0);
  if (!weights) {
    for (const auto& v : vectors) {
      for (std::size_t j = 0; j < dimension; ++j) out[j] += v[j];
    }
    for (double& x : out) x /= static_cast<double>(n);
    return out;
  }
  // An empty list slips past the count check above and is refused here, so it is not taken for the
  // plain mean.
  if (weights->empty()) {
    throw qorv_core::ValueError("Length of weights (0) does not match the number of vectors (" +
                                std::to_string(n) + ").");
  }
  double total = 0.0;
  for (double w : *weights) total += w;
  if (total == 0.0) {
    throw qorv_core::ZeroDivisionError("Weights sum to zero, can't be normalized.");
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double w = (*weights)[i];
    for (std::size_t j = 0; j < dimension; ++j) out[j] += w * vectors[i][j];
  }
  // Dividing once at the end equals normalising each weight first: weights {1, 3} over {2} and {6}
  // give 2 + 18 = 20, then 20 / 4 = 5.
  for (double& x : out) x /= total;
  return out;
}

}  // namespace qorv_inference::em_invoker::vector_fuser
