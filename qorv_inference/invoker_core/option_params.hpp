// The builders' readers of the option groups every invoker family shares: `retry_config`,
// `client_config` and `content_policy`, each taken as a mapping, its record or none. The
// language-model, embedding and decision builders all list them from here.
//
//   namespace core = qorv_inference::invoker_core;
//   struct Settings {
//     std::optional<core::RetryConfigArg> retry_config{};
//   };
//   std::vector<qorv_core::Param<Settings>> params;
//   params.push_back(core::option_params::retry_config_param<Settings>());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "qorv_core/kwargs.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/invoker_core/invoker_options.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"

namespace qorv_inference::invoker_core::option_params {

// What a parameter accepts: these JSON kinds, or a typed object of these types (by the names
// its error text gives them).
inline qorv_core::Accepts accepts(
    std::vector<qorv_core::JsonKind> json,
    std::vector<std::pair<std::type_index, std::string>> objects = {}) {
  qorv_core::Accepts a;
  a.json = std::move(json);
  a.objects = std::move(objects);
  return a;
}

template <typename O>
qorv_core::Param<O> retry_config_param() {
  using qorv_core::JsonKind;
  return qorv_core::param<O>(
      "retry_config",
      accepts({JsonKind::DICT, JsonKind::NONE}, {{typeid(qorv_core::RetryConfig), "RetryConfig"}}),
      [](O& o, const qorv_core::Value& v) {
        if (v.is_none()) {
          o.retry_config = std::nullopt;
        } else if (auto config = v.object<const qorv_core::RetryConfig>()) {
          o.retry_config = RetryConfigArg(*config);
        } else {
          o.retry_config = RetryConfigArg(v.json());
        }
      });
}

template <typename O>
qorv_core::Param<O> client_config_param() {
  using qorv_core::JsonKind;
  return qorv_core::param<O>(
      "client_config",
      accepts({JsonKind::DICT, JsonKind::NONE},
              {{typeid(qorv_inference::schema::ClientConfig), "ClientConfig"}}),
      [](O& o, const qorv_core::Value& v) {
        if (v.is_none()) {
          o.client_config = std::nullopt;
        } else if (auto config = v.object<const qorv_inference::schema::ClientConfig>()) {
          o.client_config =
              ClientConfigArg(std::shared_ptr<const qorv_inference::schema::ClientConfig>(config));
        } else {
          o.client_config = ClientConfigArg(v.json());
        }
      });
}

template <typename O>
qorv_core::Param<O> content_policy_param() {
  using qorv_core::JsonKind;
  using qorv_inference::schema::content_policy::ContentPolicy;
  return qorv_core::param<O>(
      "content_policy",
      accepts({JsonKind::DICT, JsonKind::NONE}, {{typeid(ContentPolicy), "ContentPolicy"}}),
      [](O& o, const qorv_core::Value& v) {
        if (v.is_none()) {
          o.content_policy = std::nullopt;
        } else if (auto policy = v.object<const ContentPolicy>()) {
          o.content_policy = ContentPolicyArg(*policy);
        } else {
          o.content_policy = ContentPolicyArg(v.json());
        }
      });
}

}  // namespace qorv_inference::invoker_core::option_params
