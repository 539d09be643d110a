// The keyword parameters of a language-model invoker class: its options' fields by name, each
// with what it accepts (data, or the typed object a caller holds), so that keyword arguments
// built at run time (the builder, catalogs, configuration files) become the class's options
// with the system's wrong-argument errors.
//
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   struct MyOptions {
//     std::string model_name{};
//     QORV_LM_INVOKER_CALL_OPTIONS
//   };
//   auto params = lm_invoker::lm_invoker_params<MyOptions>();
//   qorv_core::Kwargs kwargs{{"model_name", "m"}, {"retry_config", qorv_core::Json{{"max_retries", 2}}}};
//   MyOptions options = qorv_core::bind_kwargs("MyLMInvoker.__init__", kwargs, params);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/kwargs.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/input_transformer/input_transformer_config.hpp"
#include "qorv_inference/invoker_core/option_params.hpp"
#include "qorv_inference/lm_invoker/lm_invoker_options.hpp"
#include "qorv_inference/output_transformer/output_transformer_config.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"

namespace qorv_inference::lm_invoker {

namespace params_detail {

using qorv_core::Accepts;
using qorv_core::JsonKind;
using qorv_core::Value;

// Pairs a C++ type with the name given for it. typeid ignores a top-level const, so the entry for
// T also stands for const T, the form in which most setters ask for the object.
template <typename T>
std::pair<std::type_index, std::string> object_kind(std::string name) {
  return {typeid(T), std::move(name)};
}

// Lists the JSON kinds and the typed objects a parameter takes; without objects it takes data
// only. The setters below rely on this list and do not test for other kinds, so widen a list and
// its setter together.
inline Accepts accepts(std::vector<JsonKind> json,
                       std::vector<std::pair<std::type_index, std::string>> objects = {}) {
  Accepts a;
  a.json = std::move(json);
  a.objects = std::move(objects);
  return a;
}

// A list of tools: data (names of native tools, native-tool mappings) or the typed lists.
inline std::vector<qorv_inference::schema::LMTool> tools_of(const Value& v) {
  // A list that already has the final element type is copied whole; the other forms are converted
  // item by item, in order.
  if (auto typed = v.object<const std::vector<qorv_inference::schema::LMTool>>()) return *typed;
  std::vector<qorv_inference::schema::LMTool> out;
  if (auto functions = v.object<const std::vector<qorv_core::Tool>>()) {
    // Plain tools are wrapped one by one, because a vector of tools does not convert to a vector
    // of the wider type.
    for (const auto& tool : *functions) out.emplace_back(tool);
    return out;
  }
  for (const auto& item : v.json()) {
    if (item.is_string()) {
      // Taken out as a std::string, so the entry is built from text and not from a JSON value that
      // happens to hold text.
      out.emplace_back(item.get<std::string>());
    } else {
      out.emplace_back(item);
    }
  }
  return out;
}

// The order of the list is kept. Each data item goes to the transformer's constructor as it is, so
// what an item may look like is decided there.
template <typename Transformer>
std::vector<Transformer> transformers_of(const Value& v) {
  if (auto typed = v.object<const std::vector<Transformer>>()) return *typed;
  std::vector<Transformer> out;
  for (const auto& item : v.json()) out.emplace_back(item);
  return out;
}

// Tries none, the typed configuration and the keyword object before falling back to data. The
// typed forms come first because the last line reads the value as JSON without a test.
template <typename Transformer, typename Config>
std::optional<Transformer> transformer_of(const Value& v) {
  if (v.is_none()) return std::nullopt;
  if (auto config = v.object<const Config>()) return Transformer(*config);
  if (auto kwargs = v.object<const qorv_core::Kwargs>()) return Transformer(*kwargs);
  // Only a text or a mapping is left here, going by the kinds that both callers accept.
  return Transformer(v.json());
}

}  // namespace params_detail

// The parameters of every shared field that `O` holds, in the order of the base invoker's
// constructor, then the provider fields the builders route (model name, key, endpoint, client
// keywords). A class appends the parameters of its own further fields.
template <typename O>
std::vector<qorv_core::Param<O>> lm_invoker_params() {
  using namespace params_detail;
  using qorv_core::param;
  // Each block below tests whether the options type has the field and is dropped at compile time
  // if not, so one template serves options with different fields. For LiteLLMLMInvokerOptions the
  // list starts with model_id, api_key and base_url, as it has no model_name. A renamed field
  // would lose its parameter without a compile error.
  std::vector<qorv_core::Param<O>> params;

  // ---- what the model id and the credentials become ----
  if constexpr (requires { &O::model_name; }) {
    params.push_back(param("model_name", &O::model_name, qorv_core::REQUIRED));
  }
  if constexpr (requires { &O::model_id; }) {
    params.push_back(param("model_id", &O::model_id, qorv_core::REQUIRED));
  }
  // The Azure fields are required wherever they exist, as are the model name and id above; the
  // key, base URL and model keywords that follow are not marked so.
  if constexpr (requires { &O::azure_endpoint; }) {
    params.push_back(param("azure_endpoint", &O::azure_endpoint, qorv_core::REQUIRED));
  }
  if constexpr (requires { &O::azure_deployment; }) {
    params.push_back(param("azure_deployment", &O::azure_deployment, qorv_core::REQUIRED));
  }
  if constexpr (requires { &O::api_key; }) params.push_back(param("api_key", &O::api_key));
  if constexpr (requires { &O::base_url; }) params.push_back(param("base_url", &O::base_url));
  if constexpr (requires { &O::model_kwargs; }) {
    params.push_back(param("model_kwargs", &O::model_kwargs));
  }

  // ---- the shared groups ----
  if constexpr (requires { &O::default_hyperparameters; }) {
    params.push_back(param("default_hyperparameters", &O::default_hyperparameters));
  }
  if constexpr (requires { &O::tools; }) {
    // Needs its own setter because three forms lead to one field: a list of data and two typed
    // lists. Both typed lists carry the name "list", since they are the same thing to the caller.
    params.push_back(qorv_core::param<O>(
        "tools",
        accepts({JsonKind::LIST, JsonKind::NONE},
                {object_kind<std::vector<qorv_inference::schema::LMTool>>("list"),
                 object_kind<std::vector<qorv_core::Tool>>("list")}),
        [](O& o, const Value& v) {
          // None and an empty list stay different: none stores no list at all, an empty list
          // stores one with no tools.
          if (v.is_none()) {
            o.tools = std::nullopt;
          } else {
            o.tools = tools_of(v);
          }
        }));
  }
  if constexpr (requires { &O::response_schema; }) {
    // Takes a mapping or a record type; a JSON text is refused, since it is not among the accepted
    // kinds.
    params.push_back(qorv_core::param<O>(
        "response_schema",
        accepts({JsonKind::DICT, JsonKind::NONE},
                {object_kind<qorv_inference::schema::RecordType>("type")}),
        [](O& o, const Value& v) {
          if (v.is_none()) {
            o.response_schema = std::nullopt;
          } else if (auto record = v.object<const qorv_inference::schema::RecordType>()) {
            o.response_schema = qorv_inference::schema::ResponseSchema(*record);
          } else {
            // The mapping is stored without a check, even when empty. What an empty one means is
            // left to the invoker; the LangChain one treats it as no schema.
            o.response_schema = qorv_inference::schema::ResponseSchema(v.json());
          }
        }));
  }
  if constexpr (requires { &O::output_analytics; }) {
    params.push_back(param("output_analytics", &O::output_analytics));
  }
  if constexpr (requires { &O::retry_config; }) {
    params.push_back(invoker_core::option_params::retry_config_param<O>());
  }
  if constexpr (requires { &O::thinking; }) {
    // The setting's type is a variant of a flag, a typed configuration and a mapping, and has no
    // empty state, so every accepted form must end up as one of these three.
    params.push_back(qorv_core::param<O>(
        "thinking",
        accepts({JsonKind::BOOL, JsonKind::DICT, JsonKind::NONE},
                {object_kind<qorv_inference::schema::ThinkingConfig>("ThinkingConfig")}),
        [](O& o, const Value& v) {
          if (v.is_none()) {
            // None therefore becomes false, the same as switching thinking off.
            o.thinking = false;
          } else if (auto config = v.object<const qorv_inference::schema::ThinkingConfig>()) {
            o.thinking = *config;
          } else if (v.json().is_boolean()) {
            // Unwrapped to a real bool, so that the flag alternative is chosen; otherwise the
            // variant would hold a JSON value and look like a mapping.
            o.thinking = v.json().get<bool>();
          } else {
            o.thinking = v.json();
          }
        }));
  }
  if constexpr (requires { &O::input_transformers; }) {
    params.push_back(qorv_core::param<O>(
        "input_transformers",
        accepts({JsonKind::LIST, JsonKind::NONE},
                {object_kind<std::vector<input_transformer::InputTransformer>>("list")}),
        [](O& o, const Value& v) {
          if (v.is_none()) {
            o.input_transformers = std::nullopt;
          } else {
            // The element type is named explicitly because it cannot be deduced from the untyped
            // value. It must match the list type in the accepted objects above.
            o.input_transformers = transformers_of<input_transformer::InputTransformer>(v);
          }
        }));
  }
  if constexpr (requires { &O::output_transformers; }) {
    params.push_back(qorv_core::param<O>(
        "output_transformers",
        accepts({JsonKind::LIST, JsonKind::NONE},
                {object_kind<std::vector<output_transformer::OutputTransformer>>("list")}),
        [](O& o, const Value& v) {
          if (v.is_none()) {
            o.output_transformers = std::nullopt;
          } else {
            o.output_transformers = transformers_of<output_transformer::OutputTransformer>(v);
          }
        }));
  }
  if constexpr (requires { &O::input_transformer; }) {
    // Unlike the list parameters, this one also takes a bare text. None needs no branch here,
    // because transformer_of turns it into an empty optional.
    params.push_back(qorv_core::param<O>(
        "input_transformer",
        accepts({JsonKind::STR, JsonKind::DICT, JsonKind::NONE},
                {object_kind<input_transformer::InputTransformerConfig>("InputTransformerConfig"),
                 object_kind<qorv_core::Kwargs>("dict")}),
        [](O& o, const Value& v) {
          o.input_transformer = transformer_of<input_transformer::InputTransformer,
                                               input_transformer::InputTransformerConfig>(v);
        }));
  }
  if constexpr (requires { &O::output_transformer; }) {
    params.push_back(qorv_core::param<O>(
        "output_transformer",
        accepts(
            {JsonKind::STR, JsonKind::DICT, JsonKind::NONE},
            {object_kind<output_transformer::OutputTransformerConfig>("OutputTransformerConfig"),
             object_kind<qorv_core::Kwargs>("dict")}),
        [](O& o, const Value& v) {
          // The configuration type given here must be the one listed as accepted above. If they
          // differed, an accepted object would miss its branch and be read as JSON.
          o.output_transformer = transformer_of<output_transformer::OutputTransformer,
                                                output_transformer::OutputTransformerConfig>(v);
        }));
  }
  if constexpr (requires { &O::client_config; }) {
    // The client configuration and the content policy use ready-made parameters from invoker_core,
    // as the retry configuration does, so their accepted forms are changed there and not here.
    params.push_back(invoker_core::option_params::client_config_param<O>());
  }
  if constexpr (requires { &O::content_policy; }) {
    params.push_back(invoker_core::option_params::content_policy_param<O>());
  }
  // Only options that declare this field get the parameter; for others the name is not in the
  // list.
  if constexpr (requires { &O::include_raw_response; }) {
    params.push_back(param("include_raw_response", &O::include_raw_response));
  }
  return params;
}

namespace params_detail {
// The member is the optional list itself or its holder (see option_holder.hpp).
template <typename O, typename Item, typename Field>
qorv_core::Param<O> typed_list_field(std::string name, Field O::*field) {
  // None is the only data accepted, so a JSON list is refused: items such as callables cannot be
  // written as data. The setter captures the member pointer by value and so does not depend on
  // this call's variables.
  return qorv_core::param<O>(std::move(name),
                             accepts({JsonKind::NONE}, {object_kind<std::vector<Item>>("list")}),
                             [field](O& o, const Value& v) {
                               if (v.is_none()) {
                                 // A typed empty optional is assigned so that the same line works
                                 // for a plain optional field and for a holder.
                                 o.*field = std::optional<std::vector<Item>>();
                               } else {
                                 // Dereferenced without a test, which holds only because the
                                 // accepted kinds leave nothing but none and this exact vector
                                 // type.
                                 o.*field = *v.object<const std::vector<Item>>();
                               }
                             });
}
}  // namespace params_detail

// A parameter taking a typed list the caller holds (callables, records), or none.
template <typename O, typename Item>
qorv_core::Param<O> typed_list_param(std::string name, std::optional<std::vector<Item>> O::*field) {
  // The options and item types are both deduced from the member pointer, so a caller names only
  // the parameter and the field.
  return params_detail::typed_list_field<O, Item>(std::move(name), field);
}
// A member pointer to a holder does not match the overload above, so holders need this one; both
// share the same setter.
template <typename O, typename Item>
qorv_core::Param<O> typed_list_param(
    std::string name, qorv_core::OptionHolder<std::optional<std::vector<Item>>> O::*field) {
  return params_detail::typed_list_field<O, Item>(std::move(name), field);
}

namespace params_detail {
// The member is the optional itself or its holder (see option_holder.hpp).
template <typename O, typename Record, typename Field>
qorv_core::Param<O> secret_or_record_field(std::string name, Field O::*field,
                                           std::string record_name) {
  using Alternatives = std::variant<qorv_core::Secret, qorv_core::Json, Record>;
  // Each branch wraps its value in the variant first, which fixes the chosen alternative before
  // the assignment to either kind of field.
  return qorv_core::param<O>(
      std::move(name),
      accepts({JsonKind::STR, JsonKind::DICT, JsonKind::NONE},
              {object_kind<qorv_core::Secret>("SecretStr"), object_kind<Record>(record_name)}),
      [field](O& o, const Value& v) {
        if (v.is_none()) {
          // None clears the field, which is different from an empty text: that one is stored as a
          // present, empty secret.
          o.*field = std::optional<Alternatives>();
        } else if (auto secret = v.object<const qorv_core::Secret>()) {
          o.*field = Alternatives(*secret);
        } else if (auto record = v.object<const Record>()) {
          o.*field = Alternatives(*record);
        } else if (v.json().is_string()) {
          // Wrapped as a secret explicitly; passing the JSON value on would store the text under
          // the data alternative instead.
          o.*field = Alternatives(qorv_core::Secret(v.json().get<std::string>()));
        } else {
          o.*field = Alternatives(v.json());
        }
      });
}
}  // namespace params_detail

// A parameter taking a secret text, a mapping of a record's fields, or the record itself
// (Datasaur's `jwe_secret_or_config`), or none. Text becomes the Secret; a mapping stays data
// for the class to validate.
template <typename O, typename Record>
qorv_core::Param<O> secret_or_record_param(
    std::string name,
    std::optional<std::variant<qorv_core::Secret, qorv_core::Json, Record>> O::*field,
    std::string record_name) {
  // The record name is the one listed for the typed record among the accepted objects.
  return params_detail::secret_or_record_field<O, Record>(std::move(name), field,
                                                          std::move(record_name));
}
// The same parameter for a field kept in a holder, whose member pointer has a different type.
template <typename O, typename Record>
qorv_core::Param<O> secret_or_record_param(
    std::string name,
    invoker_core::OptionHolder<
        std::optional<std::variant<qorv_core::Secret, qorv_core::Json, Record>>>
        O::*field,
    std::string record_name) {
  return params_detail::secret_or_record_field<O, Record>(std::move(name), field,
                                                          std::move(record_name));
}

// A parameter taking an object the caller holds (a chat model), or none.
template <typename O, typename T>
qorv_core::Param<O> object_param(std::string name, std::shared_ptr<T> O::*field,
                                 std::string type_name) {
  using namespace params_detail;
  // Only none or the typed object is accepted, because an object such as a chat model has no data
  // form here.
  return qorv_core::param<O>(std::move(name),
                             accepts({JsonKind::NONE}, {object_kind<T>(std::move(type_name))}),
                             [field](O& o, const Value& v) {
                               // Asks for T and not const T, unlike the setters that copy a value,
                               // because the field is a pointer to a non-const object. None leaves
                               // the pointer null.
                               o.*field = v.is_none() ? nullptr : v.object<T>();
                             });
}

}  // namespace qorv_inference::lm_invoker
