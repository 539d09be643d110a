// The shared invoker utilities under one include. The invoker factory core is not among
// them: builders include "qorv_inference/utils/build_invoker.hpp" itself.
#pragma once

#include "qorv_inference/utils/google.hpp"
#include "qorv_inference/utils/io_utils.hpp"
#include "qorv_inference/utils/langchain.hpp"
#include "qorv_inference/utils/openai.hpp"
#include "qorv_inference/utils/openrouter.hpp"
#include "qorv_inference/utils/retry_after.hpp"
#include "qorv_inference/utils/size.hpp"
#include "qorv_inference/utils/validation.hpp"
