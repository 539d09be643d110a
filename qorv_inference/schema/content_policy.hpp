// The content policy package: size constraints per modality and the policy that applies them.
//
//   using namespace qorv_inference::schema::content_policy;
//   ContentPolicy policy({TextConstraint({.max_size = 1000})});
#pragma once

#include "qorv_inference/schema/content_policy/audio_constraint.hpp"
#include "qorv_inference/schema/content_policy/constraint.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"
#include "qorv_inference/schema/content_policy/image_constraint.hpp"
#include "qorv_inference/schema/content_policy/text_constraint.hpp"
