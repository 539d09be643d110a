// LMInvokerCatalog: named language-model invokers built from catalog records (model id,
// credentials, configuration, optionally an inline prompt builder or a prompt builder name).
//
//   #include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
//   namespace qcat = qorv_inference::catalog;
//   std::vector<qorv_core::Json> records = {{{"name", "answer_question"},
//                                            {"model_id", "openai/gpt-5-nano"},
//                                            {"credentials", "env:OPENAI_API_KEY"},
//                                            {"config", "{}"},
//                                            {"user_template", "{query}"}}};
//   qcat::LMInvokerCatalog catalog = qcat::LMInvokerCatalog::from_records(records);
//   qorv_core::Json values{{"query", "Hi"}};
//   qorv_inference::schema::LMOutput out =
//       co_await catalog.get("answer_question")->prompt().invoke(std::move(values));
//
// Cells are read as plain text: one that a spreadsheet would take for a formula
// ("=HYPERLINK(...)") stays that text (a model name "=HYPERLINK(...)"), since nothing here
// evaluates it. A catalog exported back to a spreadsheet should be checked for such cells.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/catalog/catalog.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/schema/config.hpp"

namespace qorv_inference::catalog {

class PromptBuilderCatalog;

const std::set<std::string>& LM_INVOKER_REQUIRED_COLUMNS();
const std::set<std::string>& LM_INVOKER_OPTIONAL_COLUMNS();
// Finds the environment placeholders of a model id: "${", the shortest run of characters up
// to the next "}", "}".
inline constexpr std::string_view MODEL_ID_ENV_VAR_REGEX_PATTERN = "\\$\\{(.*?)\\}";
// The configuration keys whose mappings become configuration records, in this order, each
// with the record type it becomes.
struct ConfigSchemaEntry {
  std::string_view key;
  std::string_view record;
};
inline constexpr ConfigSchemaEntry CONFIG_SCHEMA_MAP[] = {{"client_config", "ClientConfig"},
                                                          {"content_policy", "ContentPolicy"},
                                                          {"retry_config", "RetryConfig"},
                                                          {"thinking", "ThinkingConfig"}};
// The providers' credential variables (qorv_clients::KEY_VARIABLES, the table their key
// lookups read): a model id's placeholder may not name them, since model ids reach logs and
// span names.
const std::set<std::string>& CREDENTIAL_ENV_VARS();

struct KeywordPrefix {
  KeywordPrefix() = delete;
  static constexpr std::string_view ENV = "env:";
  static constexpr std::string_view RAW = "raw:";
  static constexpr std::string_view OBJECT = "obj:";
};

// Records are built in order, synchronously; the first failing record ends the load. A record
// can read any environment variable and send it to the host its model id names: load only
// sources whose editors you trust.
class LMInvokerCatalog : public BaseCatalog<LMInvokerCatalog, lm_invoker::BaseLMInvoker> {
 public:
  static constexpr std::string_view CLASS_NAME = "LMInvokerCatalog";

  // Invoker name -> the prompt builder name its record gave.
  schema::OrderedMap<std::string> prompt_builder_names{};

  static LMInvokerCatalog _build_catalog(const std::vector<qorv_core::Json>& data_list,
                                         const Registry& objects = std::nullopt);
  static std::pair<std::string, ComponentPtr> _init_component(const qorv_core::Json& data,
                                                              const Registry& objects = std::nullopt);

  // Attaches builders of `prompt_builder_catalog` to the invokers that have none: the
  // record's name, then the exact model id's, the provider's, the default. ValueError
  // "Missing prompt builder names: ['a', 'b']" before any invoker changes.
  LMInvokerCatalog& apply_prompt_selection(
      const PromptBuilderCatalog& prompt_builder_catalog,
      const schema::PromptSelectionConfig& prompt_selection = schema::PromptSelectionConfig{});
  // A mapping of the selection's fields (validated into one first; its errors unchanged), or
  // null for none.
  LMInvokerCatalog& apply_prompt_selection(const PromptBuilderCatalog& prompt_builder_catalog,
                                           const qorv_core::Json& prompt_selection);

  // ---- value resolution ----
  // The model id with its placeholders filled. ValueError "Missing environment
  // variable(s): ..." for unset ones; ValueError naming the record and the variable (never
  // its value) for a credential variable.
  static std::string _load_model_id(const qorv_core::Json& data);
  // None, one credential (a Secret), or a mapping of them (a Json mapping of texts).
  static qorv_core::Value _load_credentials(const qorv_core::Json& data);
  static qorv_core::Json _resolve_credentials_dict(const qorv_core::Json& credentials);
  static std::string _resolve_credential_value(const std::string& raw_value);
  // The constructor settings: "obj:" references replaced by the registry's values, mappings
  // under CONFIG_SCHEMA_MAP made records (typed objects).
  static qorv_core::Kwargs _load_config(const qorv_core::Json& data,
                                        const Registry& objects = std::nullopt);
  // JSON where the value holds no typed object; else a Kwargs ("dict") or a list of Values.
  static qorv_core::Value _resolve_object_references(const qorv_core::Json& value,
                                                     const qorv_core::Kwargs& objects);
  static qorv_core::Value _resolve_object_references_recursive(
      const qorv_core::Json& value, const qorv_core::Kwargs& objects,
      std::vector<std::string>& missing_keys);
  static void _validate_env_vars(const std::set<std::string>& env_var_keys);

  // ---- prompt selection ----
  static schema::PromptSelectionConfig _resolve_prompt_selection(
      const std::optional<schema::PromptSelectionConfig>& prompt_selection);
  void _validate_prompt_names(const PromptBuilderCatalog& catalog,
                              const schema::PromptSelectionConfig& selection) const;
  std::optional<std::string> _select_prompt_name(
      const std::string& invoker_name, const lm_invoker::BaseLMInvoker& invoker,
      const schema::PromptSelectionConfig& prompt_selection) const;
};

}  // namespace qorv_inference::catalog
