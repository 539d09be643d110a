// xAI language-model names.
#pragma once

#include "qorv_inference/model/deprecated.hpp"
#include "qorv_inference/model/lm/lm_name_tables.hpp"

namespace qorv_inference::model::lm {

// Builds XAILM from QORV_XAI_LM_TABLE, superseded rows included, so replacements are edited in the
// table.
QORV_MODEL_NAME_CLASS(XAILM, "qorv_inference.model.lm.xai_lm", QORV_XAI_LM_TABLE)

}  // namespace qorv_inference::model::lm
