// The em_invoker package: the base embedding invoker and the vector fusers.
#pragma once

#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/em_invoker/azure_openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/jina_em_invoker.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/vector_fuser.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
