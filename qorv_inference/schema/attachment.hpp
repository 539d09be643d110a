// The attachment package: every attachment record and constant under one name.
//
//   using namespace qorv_inference::schema::attachment;
//   auto a = Attachment::from_bytes(png_bytes, "chart.png");
#pragma once

#include "qorv_core/context_config.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/constants.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"

namespace qorv_inference::schema::attachment {

using qorv_core::ContextConfig;

}  // namespace qorv_inference::schema::attachment
