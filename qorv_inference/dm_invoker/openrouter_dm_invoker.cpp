/*
 * Adapts the TypeSafe invoker to OpenRouter by changing what goes into it and leaving the call
 * itself to the base class. Construction settles the key, the routing preferences and the client;
 * _build_config then adds the preferences to the base configuration. For each call, _invoke
 * repacks the request options and delegates, while _format_state supplies the image form used for
 * attachments.
 */
#include "qorv_inference/dm_invoker/openrouter_dm_invoker.hpp"

#include "qorv_clients/client_options.hpp"
#include "qorv_core/json_access.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_inference/dm_invoker/content_format.hpp"
#include "qorv_inference/dm_invoker/schema/openrouter.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/utils/openrouter.hpp"

namespace qorv_inference::dm_invoker {

namespace orv = schema::openrouter;
using qorv_core::Json;
using qorv_core::Task;

namespace {

// Builds a part with a type and a nested object holding the URL. The image travels inside the
// request as a data URL.
Json image_part(const qorv_inference::schema::AttachmentPtr& attachment) {
  Json image = Json::object();
  image[orv::Key::URL] = attachment->to_data_url();
  Json part = Json::object();
  part[orv::Key::TYPE] = orv::InputType::IMAGE_URL;
  part[orv::Key::IMAGE_URL] = std::move(image);
  return part;
}

}  // namespace

OpenRouterDMInvoker::OpenRouterDMInvoker(Options options)
    : TypeSafeDMInvoker(SharedTag{},
                        base_dm_invoker_options(
                            qorv_inference::schema::ModelId{
                                .provider = qorv_inference::schema::ModelProvider::OPENROUTER,
                                .name = options.model_name},
                            options)) {
  qorv_core::Secret key =
      qorv_clients::require_api_key(std::move(options.api_key), OPENROUTER_API_KEY_ENV_VAR);
  qorv_core::check_optional_packages("typesafe_sdk", {.extras = "typesafe"});
  // Must be set before the configuration is built, since _build_config reads it and adds no
  // provider entry while it is unset.
  provider_config = utils::build_openrouter_provider_config(options.provider);
  _supported_state_attachments = {qorv_inference::schema::AttachmentType::IMAGE};
  finish_construction();
  _init_client(std::move(key), std::string(TYPESAFE_OPENROUTER_BASE_URL), options.model_kwargs);
}

// The base configuration is built first and the provider entry is then written over it.
void OpenRouterDMInvoker::_build_config() {
  TypeSafeDMInvoker::_build_config();
  if (provider_config) _builtin_config[orv::Key::PROVIDER] = *provider_config;
}

Task<qorv_inference::schema::DMOutput> OpenRouterDMInvoker::_invoke(
    const qorv_inference::schema::DMInput& dm_input) {
  const bool has_options =
      dm_input.hyperparameters && qorv_core::json_truthy(*dm_input.hyperparameters);
  // The input is const, so the options are replaced in a copy. The copy lives in this coroutine's
  // frame and stays valid while the base call is awaited.
  qorv_inference::schema::DMInput request = dm_input;
  Json wrapped = Json::object();
  // Options are nested one level down: {"a": 1} becomes {"extra_body": {"a": 1}}. Without options
  // the key is still present, holding null.
  wrapped[orv::Key::EXTRA_BODY] = has_options ? *dm_input.hyperparameters : Json(nullptr);
  request.hyperparameters = std::move(wrapped);
  co_return co_await TypeSafeDMInvoker::_invoke(request);
}

Json OpenRouterDMInvoker::_format_state(const qorv_inference::schema::DMContent& state) const {
  // A state that is a lone attachment becomes a list of one part; other content goes through the
  // shared formatter, which is handed image_part for its attachments.
  if (const auto* attachment = std::get_if<qorv_inference::schema::AttachmentPtr>(&state)) {
    return Json::array({image_part(*attachment)});
  }
  return detail::format_dm_content(state, image_part);
}

}  // namespace qorv_inference::dm_invoker
