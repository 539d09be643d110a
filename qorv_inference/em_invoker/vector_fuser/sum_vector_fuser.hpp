// SumVectorFuser: the element-wise sum of the vectors, nothing divided or normalised.
//
//   auto fuser = std::make_shared<SumVectorFuser>();
//   std::vector<qorv_inference::schema::Vector> parts = {{1, 2.5}, {3, 4}};
//   qorv_inference::schema::Vector fused = co_await fuser->fuse(std::move(parts));  // {4, 6.5}
#pragma once

#include "qorv_inference/em_invoker/vector_fuser/vector_fuser.hpp"

namespace qorv_inference::em_invoker::vector_fuser {

class SumVectorFuser final : public BaseVectorFuser {
 public:
  std::string class_name() const override { return "SumVectorFuser"; }
  qorv_inference::schema::Vector _fuse(
      const std::vector<qorv_inference::schema::Vector>& vectors) const override;
};

}  // namespace qorv_inference::em_invoker::vector_fuser
