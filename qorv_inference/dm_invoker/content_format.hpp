// Decision contents as JSON request values, each attachment replaced by the provider's part.
#pragma once

#include <functional>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/schema/dm_input.hpp"

namespace qorv_inference::dm_invoker::detail {

using AttachmentPart = std::function<qorv_core::Json(const schema::AttachmentPtr&)>;

// A recursive copy: mappings keep their keys and order, lists stay lists, texts and scalars
// pass unchanged, attachments become `part(attachment)`.
qorv_core::Json format_dm_value(const schema::DMValue& value, const AttachmentPart& part);
qorv_core::Json format_dm_content(const schema::DMContent& content, const AttachmentPart& part);

// `given` when not empty, else the environment variable's value; ValueError "If `api_key` is
// not provided, the `<env>` environment variable must be set." when neither is.
qorv_core::Secret resolve_api_key(const std::optional<qorv_core::Secret>& given, const char* env);

}  // namespace qorv_inference::dm_invoker::detail
