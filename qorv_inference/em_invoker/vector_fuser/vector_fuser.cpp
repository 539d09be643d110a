/*
 * Checks a set of vectors for a common, non-zero length, then passes them to the derived class's
 * strategy.
 */
#include "qorv_inference/em_invoker/vector_fuser/vector_fuser.hpp"

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::em_invoker::vector_fuser {

qorv_core::Task<qorv_inference::schema::Vector> BaseVectorFuser::fuse(
    std::vector<qorv_inference::schema::Vector> vectors) const {
  _validate_input(vectors);
  co_return _fuse(vectors);
}

void BaseVectorFuser::_validate_input(const std::vector<qorv_inference::schema::Vector>& vectors) {
  // Only the first vector is tested for emptiness: in {{1}, {}} the second one fails the length
  // comparison below instead.
  if (vectors.empty() || vectors.front().empty()) {
    throw qorv_core::ValueError("Vectors cannot be empty.");
  }
  const std::size_t dimension = vectors.front().size();
  for (const auto& v : vectors) {
    if (v.size() != dimension) {
      throw qorv_core::ValueError("All vectors must have the same dimension.");
    }
  }
}

}  // namespace qorv_inference::em_invoker::vector_fuser
