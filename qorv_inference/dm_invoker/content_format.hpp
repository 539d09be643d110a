// Decision contents as JSON request values, each attachment replaced by the provider's part.
#pragma once

#include <functional>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/dm_input.hpp"

namespace qorv_inference::dm_invoker::detail {

using AttachmentPart = std::function<qorv_core::Json(const qorv_inference::schema::AttachmentPtr&)>;

// A recursive copy: mappings keep their keys and order, lists stay lists, texts and scalars
// pass unchanged, attachments become `part(attachment)`.
qorv_core::Json format_dm_value(const qorv_inference::schema::DMValue& value,
                                const AttachmentPart& part);
qorv_core::Json format_dm_content(const qorv_inference::schema::DMContent& content,
                                  const AttachmentPart& part);

}  // namespace qorv_inference::dm_invoker::detail
