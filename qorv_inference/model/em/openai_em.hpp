// OpenAI embedding-model names.
#pragma once

#include "qorv_inference/model/deprecated.hpp"
#include "qorv_inference/model/em/em_name_tables.hpp"

namespace qorv_inference::model::em {

// Feeds QORV_OPENAI_EM_TABLE to the class macro, so names are added in the table, not here.
QORV_MODEL_NAME_CLASS(OpenAIEM, "qorv_inference.model.em.openai_em", QORV_OPENAI_EM_TABLE)

}  // namespace qorv_inference::model::em
