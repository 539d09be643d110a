// The option field groups every invoker family shares, declared once: the accepted forms of
// a setting and the fields that hold them. The language-model, embedding and decision bases
// build their option groups from these; each provider's options list the groups among its
// own fields, so each stays one flat aggregate (designated initializers cannot name a base's
// fields).
//
//   struct MyInvokerOptions {
//     std::string model_name{};
//     QORV_INVOKER_DEFAULT_HYPERPARAMETERS_OPTION
//     QORV_INVOKER_RETRY_CONFIG_OPTION
//     QORV_INVOKER_CLIENT_CONFIG_OPTION
//   };
//
//   #include "qorv_inference/dm_invoker/dm_invoker.hpp"
//   namespace dm = qorv_inference::dm_invoker;
//   MyInvokerOptions options{.model_name = "decider-1"};
//   dm::BaseDMInvokerOptions base =
//       qorv_inference::invoker_core::base_options<dm::BaseDMInvokerOptions>(id, options);
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "qorv_core/json.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/invoker_core/option_holder.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::invoker_core {

// The forms a setting is accepted in: the record itself or a mapping validated into it.
using RetryConfigArg = std::variant<qorv_core::RetryConfig, qorv_core::Json>;
using ClientConfigArg = std::variant<std::shared_ptr<const schema::ClientConfig>, qorv_core::Json>;
using ContentPolicyArg = std::variant<schema::content_policy::ContentPolicy, qorv_core::Json>;

// The members that hold them (see option_holder.hpp: their types are instantiated only in the
// files that read or write them).
using RetryConfigOption = OptionHolder<std::optional<RetryConfigArg>>;
using ClientConfigOption = OptionHolder<std::optional<ClientConfigArg>>;
using ContentPolicyOption = OptionHolder<std::optional<ContentPolicyArg>>;

}  // namespace qorv_inference::invoker_core

// Used when a call gives none (how an empty mapping counts is the family's rule).
#define QORV_INVOKER_DEFAULT_HYPERPARAMETERS_OPTION \
  std::optional<::qorv_core::Json> default_hyperparameters = std::nullopt;

// None: no retry and a time-out of INVOKER_DEFAULT_TIMEOUT seconds.
#define QORV_INVOKER_RETRY_CONFIG_OPTION \
  ::qorv_inference::invoker_core::RetryConfigOption retry_config{};

// Honoured only by invokers with a persistent client; others warn and ignore it.
#define QORV_INVOKER_CLIENT_CONFIG_OPTION \
  ::qorv_inference::invoker_core::ClientConfigOption client_config{};

#define QORV_INVOKER_CONTENT_POLICY_OPTION \
  ::qorv_inference::invoker_core::ContentPolicyOption content_policy{};

namespace qorv_inference::invoker_core {

// A family base's options taken out of a provider's: the model id, then every group both
// records hold, moved over; a group the provider's options lack keeps the base default (a
// provider whose constructor takes no `thinking` leaves thinking off).
template <typename Base, typename Provider>
Base base_options(schema::ModelId model_id, Provider& from) {
  Base to;
  to.model_id = std::move(model_id);
#define QORV_INVOKER_MOVE_GROUP(field) \
  if constexpr (requires { to.field = std::move(from.field); }) to.field = std::move(from.field);
  QORV_INVOKER_MOVE_GROUP(default_hyperparameters)
  QORV_INVOKER_MOVE_GROUP(tools)
  QORV_INVOKER_MOVE_GROUP(response_schema)
  QORV_INVOKER_MOVE_GROUP(output_analytics)
  QORV_INVOKER_MOVE_GROUP(retry_config)
  QORV_INVOKER_MOVE_GROUP(truncation_config)
  QORV_INVOKER_MOVE_GROUP(vector_fuser)
  QORV_INVOKER_MOVE_GROUP(input_transformers)
  QORV_INVOKER_MOVE_GROUP(output_transformers)
  QORV_INVOKER_MOVE_GROUP(input_transformer)
  QORV_INVOKER_MOVE_GROUP(output_transformer)
  QORV_INVOKER_MOVE_GROUP(thinking)
  QORV_INVOKER_MOVE_GROUP(client_config)
  QORV_INVOKER_MOVE_GROUP(content_policy)
#undef QORV_INVOKER_MOVE_GROUP
  return to;
}

}  // namespace qorv_inference::invoker_core
