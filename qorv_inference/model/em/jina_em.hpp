// Jina AI embedding-model names.
#pragma once

#include "qorv_inference/model/deprecated.hpp"
#include "qorv_inference/model/em/em_name_tables.hpp"

namespace qorv_inference::model::em {

QORV_MODEL_NAME_CLASS(JinaEM, "qorv_inference.model.em.jina_em", QORV_JINA_EM_TABLE)

}  // namespace qorv_inference::model::em
