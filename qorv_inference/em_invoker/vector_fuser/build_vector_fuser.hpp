// build_vector_fuser: a new fuser of a type, built with keyword arguments given as a
// mapping (the average takes "weights"; the sum takes none).
//
//   namespace vf = qorv_inference::em_invoker::vector_fuser;
//   qorv_core::Json kwargs = {{"weights", {3, 1}}};
//   auto fuser = vf::build_vector_fuser(qorv_inference::schema::VectorFuserType::AVERAGE, kwargs);
//   auto same_kind = vf::build_vector_fuser("sum");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include "qorv_core/json.hpp"
#include "qorv_inference/em_invoker/vector_fuser/vector_fuser.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::em_invoker::vector_fuser {

using VectorFuserFactory =
    std::function<std::shared_ptr<BaseVectorFuser>(const qorv_core::Json& kwargs)>;

// AVERAGE to AverageVectorFuser, SUM to SumVectorFuser.
const std::map<qorv_inference::schema::VectorFuserType, VectorFuserFactory>&
VECTOR_FUSER_TYPE_MAP();

// TypeError for a keyword the fuser's constructor does not take (or a "weights" that is no
// list of numbers); `kwargs` must be a mapping (or null for none).
std::shared_ptr<BaseVectorFuser> build_vector_fuser(
    qorv_inference::schema::VectorFuserType type,
    const qorv_core::Json& kwargs = qorv_core::empty_json_object());
// The type by its value ("average", "sum"); ValueError "Invalid vector fuser type: 'x'.
// Valid options: {...}" for any other text.
std::shared_ptr<BaseVectorFuser> build_vector_fuser(
    std::string_view type, const qorv_core::Json& kwargs = qorv_core::empty_json_object());

}  // namespace qorv_inference::em_invoker::vector_fuser
