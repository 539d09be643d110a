// Model-name constants of the well-known providers.
//
//   qorv_inference::model::OpenAILM::GPT_5_6;      // "gpt-5.6"
//   std::string m = qorv_inference::model::XAILM::GROK_4_0709;  // deprecated: warns once
#pragma once

#include "qorv_inference/model/em/cohere_em.hpp"
#include "qorv_inference/model/em/google_em.hpp"
#include "qorv_inference/model/em/jina_em.hpp"
#include "qorv_inference/model/em/openai_em.hpp"
#include "qorv_inference/model/em/twelvelabs_em.hpp"
#include "qorv_inference/model/em/voyage_em.hpp"
#include "qorv_inference/model/lm/anthropic_lm.hpp"
#include "qorv_inference/model/lm/deepseek_lm.hpp"
#include "qorv_inference/model/lm/google_lm.hpp"
#include "qorv_inference/model/lm/openai_lm.hpp"
#include "qorv_inference/model/lm/sea_lion_lm.hpp"
#include "qorv_inference/model/lm/xai_lm.hpp"

namespace qorv_inference::model {

using lm::AnthropicLM;
using em::CohereEM;
using lm::DeepSeekLM;
using em::GoogleEM;
using lm::GoogleLM;
using em::JinaEM;
using em::OpenAIEM;
using lm::OpenAILM;
using lm::SeaLionLM;
using em::TwelveLabsEM;
using em::VoyageEM;
using lm::XAILM;

}  // namespace qorv_inference::model
