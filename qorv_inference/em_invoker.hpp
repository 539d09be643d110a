// The em_invoker package: the embedding invokers of the providers.
//
// Export list: AzureOpenAIEMInvoker, BedrockEMInvoker, CohereEMInvoker, GoogleEMInvoker,
// HuggingFaceEMInvoker, JinaEMInvoker, LangChainEMInvoker, OpenAIEMInvoker, SnowflakeEMInvoker,
// TwelveLabsEMInvoker, VLLMEMInvoker, VoyageEMInvoker, build_em_invoker.
// BaseEMInvoker is reached through "qorv_inference/em_invoker/em_invoker.hpp", the fusers
// through "qorv_inference/em_invoker/vector_fuser.hpp".
#pragma once

#include "qorv_inference/em_invoker/azure_openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/bedrock_em_invoker.hpp"
#include "qorv_inference/em_invoker/build_em_invoker.hpp"
#include "qorv_inference/em_invoker/cohere_em_invoker.hpp"
#include "qorv_inference/em_invoker/google_em_invoker.hpp"
#include "qorv_inference/em_invoker/huggingface_em_invoker.hpp"
#include "qorv_inference/em_invoker/jina_em_invoker.hpp"
#include "qorv_inference/em_invoker/langchain_em_invoker.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/snowflake_em_invoker.hpp"
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "qorv_inference/em_invoker/voyage_em_invoker.hpp"
