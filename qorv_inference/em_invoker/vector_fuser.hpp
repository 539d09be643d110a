// The vector_fuser package: the fusers that embedding invokers use for mixed-modality items.
// Its export list: AverageVectorFuser, SumVectorFuser, build_vector_fuser. BaseVectorFuser
// is taken from em_invoker/vector_fuser/vector_fuser.hpp.
#pragma once

#include "qorv_inference/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "qorv_inference/em_invoker/vector_fuser/build_vector_fuser.hpp"
#include "qorv_inference/em_invoker/vector_fuser/sum_vector_fuser.hpp"
