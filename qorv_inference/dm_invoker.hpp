// The dm_invoker package: the base decision-model invoker.
#pragma once

#include "qorv_inference/dm_invoker/dm_invoker.hpp"
