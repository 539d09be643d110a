// AverageVectorFuser: the element-wise mean of the vectors, or their weighted mean when
// `weights` is set (normalised by the weights' sum, so {2, 2} gives the plain mean).
//
//   auto fuser = std::make_shared<AverageVectorFuser>(std::vector<double>{3, 1});
//   std::vector<qorv_inference::schema::Vector> parts = {{0, 0}, {4, 8}};
//   qorv_inference::schema::Vector fused = co_await fuser->fuse(std::move(parts));  // {1, 2}
#pragma once

#include <optional>
#include <vector>

#include "qorv_inference/em_invoker/vector_fuser/vector_fuser.hpp"

namespace qorv_inference::em_invoker::vector_fuser {

class AverageVectorFuser final : public BaseVectorFuser {
 public:
  explicit AverageVectorFuser(std::optional<std::vector<double>> weights = std::nullopt)
      : weights(std::move(weights)) {}

  std::string class_name() const override { return "AverageVectorFuser"; }
  qorv_inference::schema::Vector _fuse(
      const std::vector<qorv_inference::schema::Vector>& vectors) const override;

  // One weight per vector, by position; none: the plain mean. Read anew at every fusion.
  std::optional<std::vector<double>> weights;
};

}  // namespace qorv_inference::em_invoker::vector_fuser
