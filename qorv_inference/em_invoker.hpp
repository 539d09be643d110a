// The em_invoker package: the base embedding invoker and the vector fusers.
#pragma once

#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/em_invoker/vector_fuser.hpp"
