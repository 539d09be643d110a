/*
 * Fuses vectors by adding them position by position into a zeroed result; the first vector sets
 * the length, which relies on fuse's validation.
 */
#include "qorv_inference/em_invoker/vector_fuser/sum_vector_fuser.hpp"

namespace qorv_inference::em_invoker::vector_fuser {

qorv_inference::schema::Vector SumVectorFuser::_fuse(
    const std::vector<qorv_inference::schema::Vector>& vectors) const {
  qorv_inference::schema::Vector out(vectors.front().size(), 0.0);
  for (const auto& v : vectors) {
    for (std::size_t j = 0; j < out.size(); ++j) out[j] += v[j];
  }
  return out;
}

}  // namespace qorv_inference::em_invoker::vector_fuser
