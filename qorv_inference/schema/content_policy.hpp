// The content policy package: size constraints per modality and the policy that applies them.
//
//   namespace cp = qorv_inference::schema::content_policy;
//   std::vector<cp::TextConstraint> text = {cp::TextConstraint({.max_size = 1000})};
//   cp::ContentPolicy policy(std::move(text));
#pragma once

#include "qorv_inference/schema/content_policy/audio_constraint.hpp"
#include "qorv_inference/schema/content_policy/constraint.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"
#include "qorv_inference/schema/content_policy/image_constraint.hpp"
#include "qorv_inference/schema/content_policy/text_constraint.hpp"
