// SEA-LION language-model names.
#pragma once

#include "qorv_inference/model/deprecated.hpp"
#include "qorv_inference/model/lm/lm_name_tables.hpp"

namespace qorv_inference::model::lm {

// Builds SeaLionLM from QORV_SEA_LION_LM_TABLE; the dotted path is passed as text beside the class
// name.
QORV_MODEL_NAME_CLASS(SeaLionLM, "qorv_inference.model.lm.sea_lion_lm", QORV_SEA_LION_LM_TABLE)

}  // namespace qorv_inference::model::lm
