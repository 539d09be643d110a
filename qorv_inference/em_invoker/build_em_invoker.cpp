/*
 * Turns a provider and a set of named settings into a ready embedding invoker. `em_params` looks
 * at which fields an options struct has and derives the settings it accepts, `row` wraps that list
 * in a function that binds keyword arguments and constructs the class, and a static table maps
 * providers to those functions. `build_em_invoker` passes the caller's arguments to the shared
 * builder together with this table. A field that an options struct gains is not settable by name
 * until `em_params` has an entry for it.
 */
#include "qorv_inference/em_invoker/build_em_invoker.hpp"

#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/em_invoker/azure_openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/bedrock_em_invoker.hpp"
#include "qorv_inference/em_invoker/cohere_em_invoker.hpp"
#include "qorv_inference/em_invoker/google_em_invoker.hpp"
#include "qorv_inference/em_invoker/huggingface_em_invoker.hpp"
#include "qorv_inference/em_invoker/jina_em_invoker.hpp"
#include "qorv_inference/em_invoker/langchain_em_invoker.hpp"
#include "qorv_inference/em_invoker/openai_em_invoker.hpp"
#include "qorv_inference/em_invoker/snowflake_em_invoker.hpp"
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"
#include "qorv_inference/em_invoker/vllm_em_invoker.hpp"
#include "qorv_inference/em_invoker/voyage_em_invoker.hpp"
#include "qorv_inference/invoker_core/option_params.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_inference::em_invoker {

// Named, not anonymous: the unity build joins this file with the providers'.
namespace build_em_invoker_detail {

using qorv_core::Accepts;
using qorv_core::JsonKind;
using qorv_core::Kwargs;
using qorv_core::Param;
using qorv_core::Value;

// Used for the two settings below that take several forms: `json` lists the plain kinds and
// `objects` the C++ types, each with the name given for it.
Accepts accepts(std::vector<JsonKind> json,
                std::vector<std::pair<std::type_index, std::string>> objects = {}) {
  Accepts a;
  a.json = std::move(json);
  a.objects = std::move(objects);
  return a;
}

// The parameters of every field `O` holds that a builder routes or every class shares, in
// the order of the constructors; `required` names the fields a class cannot do without.
template <typename O>
std::vector<Param<O>> em_params(const std::vector<std::string>& required) {
  using qorv_core::param;
  // Asked only for "base_url" and "connection_config", so naming another field in `required`
  // changes nothing until its entry below asks too.
  auto must = [&](std::string_view name) {
    for (const auto& r : required) {
      if (r == name) return true;
    }
    return false;
  };
  std::vector<Param<O>> params;
  // In a template, `requires` is false for a field that `O` lacks and the branch is discarded, not
  // a compile error. That lets one function serve options structs with different fields.
  if constexpr (requires { &O::model; }) params.push_back(param("model", &O::model));
  if constexpr (requires { &O::model_class_path; }) {
    params.push_back(param("model_class_path", &O::model_class_path));
  }
  // The field's own type decides: `BedrockEMInvokerOptions::model_name` is a plain `std::string`,
  // so the third argument is true and the name must be given, while an optional string would yield
  // false.
  if constexpr (requires { &O::model_name; }) {
    // Required unless the class can do without one (a LangChain object given whole).
    params.push_back(
        param("model_name", &O::model_name, std::is_same_v<decltype(O::model_name), std::string>));
  }
  // A struct that has this field needs it in each case, so the requirement is fixed here and no
  // row has to state it.
  if constexpr (requires { &O::azure_endpoint; }) {
    params.push_back(param("azure_endpoint", &O::azure_endpoint, qorv_core::REQUIRED));
  }
  if constexpr (requires { &O::azure_deployment; }) {
    params.push_back(param("azure_deployment", &O::azure_deployment, qorv_core::REQUIRED));
  }
  if constexpr (requires { &O::api_key; }) params.push_back(param("api_key", &O::api_key));
  // Left to the row, because the same field is a necessity for one class and a mere override for
  // another; the vLLM row asks for it.
  if constexpr (requires { &O::base_url; }) {
    params.push_back(param("base_url", &O::base_url, must("base_url")));
  }
  if constexpr (requires { &O::model_kwargs; }) {
    params.push_back(param("model_kwargs", &O::model_kwargs));
  }
  // From here to the content policy there is no `requires` guard, so an `Options` type without one
  // of these shared fields does not compile.
  params.push_back(param("default_hyperparameters", &O::default_hyperparameters));
  params.push_back(invoker_core::option_params::retry_config_param<O>());
  // Written out by hand because three forms end in one field. None and the typed object are tested
  // first, which leaves the dict for the last branch.
  params.push_back(qorv_core::param<O>(
      "truncation_config",
      accepts({JsonKind::DICT, JsonKind::NONE},
              {{typeid(qorv_inference::schema::TruncationConfig), "TruncationConfig"}}),
      [](O& o, const Value& v) {
        if (v.is_none()) {
          o.truncation_config = std::nullopt;
        } else if (auto config = v.object<const qorv_inference::schema::TruncationConfig>()) {
          o.truncation_config = TruncationConfigArg(*config);
        } else {
          o.truncation_config = TruncationConfigArg(v.json());
        }
      }));
  // The order of the tests matters: `json()` is consulted once none and both object types are
  // ruled out. For example, `Json("average")` is not none and holds neither object, so the string
  // branch makes a `VectorFuserArg` from "average"; a dict falls through to the last branch.
  params.push_back(qorv_core::param<O>(
      "vector_fuser",
      accepts({JsonKind::STR, JsonKind::DICT, JsonKind::NONE},
              {{typeid(vector_fuser::BaseVectorFuser), "BaseVectorFuser"},
               {typeid(qorv_inference::schema::VectorFuserType), "VectorFuserType"}}),
      [](O& o, const Value& v) {
        if (v.is_none()) {
          o.vector_fuser = std::nullopt;
        } else if (auto fuser = v.object<vector_fuser::BaseVectorFuser>()) {
          // The pointer is passed on, not a copy of what it points to, since the fuser is known
          // here only by its base class.
          o.vector_fuser = VectorFuserArg(fuser);
        } else if (auto type = v.object<const qorv_inference::schema::VectorFuserType>()) {
          o.vector_fuser = VectorFuserArg(*type);
        } else if (v.json().is_string()) {
          o.vector_fuser = VectorFuserArg(v.json().get<std::string>());
        } else {
          o.vector_fuser = VectorFuserArg(v.json());
        }
      }));
  params.push_back(invoker_core::option_params::client_config_param<O>());
  params.push_back(invoker_core::option_params::content_policy_param<O>());
  // ---- a class's own settings ----
  if constexpr (requires { &O::input_type; }) {
    params.push_back(param("input_type", &O::input_type));
  }
  if constexpr (requires { &O::access_key_id; }) {
    params.push_back(param("access_key_id", &O::access_key_id));
  }
  if constexpr (requires { &O::secret_access_key; }) {
    params.push_back(param("secret_access_key", &O::secret_access_key));
  }
  if constexpr (requires { &O::region_name; }) {
    params.push_back(param("region_name", &O::region_name));
  }
  if constexpr (requires { &O::control_plane_endpoint_url; }) {
    params.push_back(param("control_plane_endpoint_url", &O::control_plane_endpoint_url));
  }
  if constexpr (requires { &O::credentials_path; }) {
    params.push_back(param("credentials_path", &O::credentials_path));
  }
  if constexpr (requires { &O::credentials_info; }) {
    params.push_back(param("credentials_info", &O::credentials_info));
  }
  if constexpr (requires { &O::project_id; }) {
    params.push_back(param("project_id", &O::project_id));
  }
  if constexpr (requires { &O::location; }) params.push_back(param("location", &O::location));
  // The Snowflake row makes this one mandatory through `required`.
  if constexpr (requires { &O::connection_config; }) {
    params.push_back(param("connection_config", &O::connection_config, must("connection_config")));
  }
  if constexpr (requires { &O::http_client; }) {
    params.push_back(param("http_client", &O::http_client));
  }
  return params;
}

// Makes one table entry. `Invoker` must have a nested `Options` type and a constructor that takes
// it.
template <typename Invoker>
utils::InvokerClass<BaseEMInvoker> row(std::string name, std::vector<std::string> required = {}) {
  // Built before `name` is moved into the result below. For Bedrock it reads
  // "BedrockEMInvoker.__init__".
  const std::string callee = name + ".__init__";
  auto params = em_params<typename Invoker::Options>(required);
  // The parameter list is computed once and kept in the closure, so later builds only bind against
  // it.
  return {std::move(name), [callee, params = std::move(params)](const Kwargs& kwargs) {
            // Binding fills a new options struct on each call, so nothing carries over from one
            // built invoker to the next.
            auto options = qorv_core::bind_kwargs(callee, kwargs, params);
            return std::shared_ptr<BaseEMInvoker>(std::make_shared<Invoker>(std::move(options)));
          }};
}

}  // namespace build_em_invoker_detail

const utils::ProviderToInvokerMap<BaseEMInvoker>& PROVIDER_TO_EM_INVOKER_MAP() {
  namespace d = build_em_invoker_detail;
  using qorv_inference::schema::ModelProvider;
  // A local static is initialised on the first call, safely across threads, and the returned
  // reference stays valid afterwards. A new provider needs a row here, with a list of required
  // fields if its struct leaves optional something the class cannot do without.
  static const utils::ProviderToInvokerMap<BaseEMInvoker> table = {
      {ModelProvider::AZURE_OPENAI, d::row<AzureOpenAIEMInvoker>("AzureOpenAIEMInvoker")},
      {ModelProvider::BEDROCK, d::row<BedrockEMInvoker>("BedrockEMInvoker")},
      {ModelProvider::COHERE, d::row<CohereEMInvoker>("CohereEMInvoker")},
      {ModelProvider::GOOGLE, d::row<GoogleEMInvoker>("GoogleEMInvoker")},
      {ModelProvider::HUGGINGFACE, d::row<HuggingFaceEMInvoker>("HuggingFaceEMInvoker")},
      {ModelProvider::JINA, d::row<JinaEMInvoker>("JinaEMInvoker")},
      {ModelProvider::LANGCHAIN, d::row<LangChainEMInvoker>("LangChainEMInvoker")},
      {ModelProvider::OPENAI, d::row<OpenAIEMInvoker>("OpenAIEMInvoker")},
      {ModelProvider::SNOWFLAKE,
       d::row<SnowflakeEMInvoker>("SnowflakeEMInvoker", {"connection_config"})},
      {ModelProvider::TWELVELABS, d::row<TwelveLabsEMInvoker>("TwelveLabsEMInvoker")},
      {ModelProvider::VLLM, d::row<VLLMEMInvoker>("VLLMEMInvoker", {"base_url"})},
      {ModelProvider::VOYAGE, d::row<VoyageEMInvoker>("VoyageEMInvoker")},
  };
  return table;
}

// Contributes just the table; the model id, credentials and settings go on unchanged, and an
// absent `config` stays absent.
std::shared_ptr<BaseEMInvoker> build_em_invoker(const utils::ModelIdArg& model_id,
                                                const qorv_core::Value& credentials,
                                                const std::optional<qorv_core::Kwargs>& config) {
  return utils::build_invoker(model_id, credentials, config, PROVIDER_TO_EM_INVOKER_MAP());
}

}  // namespace qorv_inference::em_invoker
