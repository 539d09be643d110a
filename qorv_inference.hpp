// Handles interactions with language and embedding models.
//
// The root header: every package of the core library through its umbrella header. The
// realtime sessions are a component of their own ("qorv_inference/realtime_session.hpp").
// The root's own exports: GenericLMComponent, LMComponent.
//
//   #include "qorv_inference.hpp"
//   qorv_inference::lm_invoker::OpenAILMInvoker invoker({.model_name = "gpt-4.1-mini"});
//   std::vector<qorv_inference::schema::Message> messages{
//       qorv_inference::schema::Message::user("Hello")};
//   qorv_inference::schema::LMOutput output = co_await invoker.invoke(messages);
#pragma once

#include "qorv_inference/catalog.hpp"
#include "qorv_inference/client_management.hpp"
#include "qorv_inference/component.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/dm_invoker.hpp"
#include "qorv_inference/em_invoker.hpp"
#include "qorv_inference/exceptions.hpp"
#include "qorv_inference/input_transformer.hpp"
#include "qorv_inference/lm_invoker.hpp"
#include "qorv_inference/model.hpp"
#include "qorv_inference/observability.hpp"
#include "qorv_inference/output_transformer.hpp"
#include "qorv_inference/prompt_builder.hpp"
#include "qorv_inference/prompt_formatter.hpp"
#include "qorv_inference/request_processor.hpp"
#include "qorv_inference/schema.hpp"
#include "qorv_inference/utils.hpp"

namespace qorv_inference {
using component::GenericLMComponent;
using component::LMComponent;
}  // namespace qorv_inference
