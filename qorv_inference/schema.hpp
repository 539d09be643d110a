// The schema package, the data model's export list: the records, enumerations, type aliases,
// tables and content constraints in which callers and invokers exchange conversations, tools,
// outputs, events, configuration and decision-model questions and answers.
//
//   using namespace qorv_inference::schema;
//   LMOutput out;
//   out.add_text(std::string("Hi"));
//   auto convo = std::vector<Message>{Message::user("Hello")};
#pragma once

#include "qorv_inference/schema/activity.hpp"
#include "qorv_inference/schema/attachment.hpp"
#include "qorv_inference/schema/attachment_store.hpp"
#include "qorv_inference/schema/code_exec_result.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/content_policy.hpp"
#include "qorv_inference/schema/context_window.hpp"
#include "qorv_inference/schema/credentials.hpp"
#include "qorv_inference/schema/dm_input.hpp"
#include "qorv_inference/schema/dm_output.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/events.hpp"
#include "qorv_inference/schema/formatter.hpp"
#include "qorv_inference/schema/lm_input.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/mcp.hpp"
#include "qorv_inference/schema/message.hpp"
#include "qorv_inference/schema/model_id.hpp"
#include "qorv_inference/schema/native_tool.hpp"
#include "qorv_inference/schema/otel.hpp"
#include "qorv_inference/schema/skill.hpp"
#include "qorv_inference/schema/stream_buffer.hpp"
#include "qorv_inference/schema/thinking.hpp"
#include "qorv_inference/schema/token_usage.hpp"
#include "qorv_inference/schema/tool_call.hpp"
#include "qorv_inference/schema/tool_result.hpp"
#include "qorv_inference/schema/type_alias.hpp"

namespace qorv_inference::schema {

using attachment::Attachment;
using attachment::AttachmentContextConfig;
using attachment::ContextConfig;
using attachment::ContextField;
using attachment::ContextPlacement;
using attachment::UploadedAttachment;
using attachment::URLAttachment;

using content_policy::AudioConstraint;
using content_policy::AudioUnit;
using content_policy::ContentPolicy;
using content_policy::ImageConstraint;
using content_policy::ImageUnit;
using content_policy::OnViolation;
using content_policy::TextConstraint;
using content_policy::TextUnit;

}  // namespace qorv_inference::schema
