// Google language-model names.
#pragma once

#include "qorv_inference/model/deprecated.hpp"
#include "qorv_inference/model/lm/lm_name_tables.hpp"

namespace qorv_inference::model::lm {

// Builds GoogleLM from QORV_GOOGLE_LM_TABLE, whose rows alone decide which names the macro
// receives.
QORV_MODEL_NAME_CLASS(GoogleLM, "qorv_inference.model.lm.google_lm", QORV_GOOGLE_LM_TABLE)

}  // namespace qorv_inference::model::lm
