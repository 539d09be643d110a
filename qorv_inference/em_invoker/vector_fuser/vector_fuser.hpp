// BaseVectorFuser: turns the vectors of one mixed-modality item (a text and an image that
// describe one thing, say) into one vector of the same dimension.
//
//   #include "qorv_inference/em_invoker/vector_fuser/sum_vector_fuser.hpp"
//   qorv_inference::em_invoker::vector_fuser::SumVectorFuser fuser;
//   std::vector<qorv_inference::schema::Vector> parts = {{1, 2}, {3, 4}};
//   qorv_inference::schema::Vector fused = co_await fuser.fuse(std::move(parts));  // {4, 6}
#pragma once

#include <string>
#include <vector>

#include "qorv_core/task.hpp"
#include "qorv_inference/schema/content_alias.hpp"

namespace qorv_inference::em_invoker::vector_fuser {

// A fuser keeps no state between fusions, so `fuse` may run concurrently on one object.
class BaseVectorFuser {
 public:
  virtual ~BaseVectorFuser() = default;

  virtual std::string class_name() const = 0;

  // Validates the input, then runs the strategy. Never suspends; never changes its input.
  qorv_core::Task<qorv_inference::schema::Vector> fuse(
      std::vector<qorv_inference::schema::Vector> vectors) const;

  // The strategy; reached with validated input only.
  virtual qorv_inference::schema::Vector _fuse(
      const std::vector<qorv_inference::schema::Vector>& vectors) const = 0;

  // ValueError "Vectors cannot be empty." for no vector or an empty first one;
  // "All vectors must have the same dimension." when a length differs from the first.
  static void _validate_input(const std::vector<qorv_inference::schema::Vector>& vectors);
};

}  // namespace qorv_inference::em_invoker::vector_fuser
