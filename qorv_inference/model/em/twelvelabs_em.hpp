// TwelveLabs embedding-model names.
#pragma once

#include "qorv_inference/model/deprecated.hpp"
#include "qorv_inference/model/em/em_name_tables.hpp"

namespace qorv_inference::model::em {

// Builds TwelveLabsEM from QORV_TWELVELABS_EM_TABLE; a new name goes into that table and needs no
// edit here.
QORV_MODEL_NAME_CLASS(TwelveLabsEM, "qorv_inference.model.em.twelvelabs_em", QORV_TWELVELABS_EM_TABLE)

}  // namespace qorv_inference::model::em
