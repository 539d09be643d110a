// Invoker-based component templates used across Gen AI applications.
//
// Exports: DMComponent, EMComponent, GenericLMComponent, LMComponent, LMComponentSlot.
#pragma once

#include "qorv_inference/component/dm_component.hpp"
#include "qorv_inference/component/em_component.hpp"
#include "qorv_inference/component/generic_lm_component.hpp"
#include "qorv_inference/component/lm_component.hpp"
