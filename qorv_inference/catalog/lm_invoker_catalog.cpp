/*
 * Turns catalog records into named language-model invokers and can later attach prompt builders to
 * them. Each record passes column checks, model id resolution, credential resolution and config
 * resolution, in that order, before its invoker is built; inline prompt input is then applied to
 * that invoker. Environment variables fill model ids and credentials, while the caller's registry
 * supplies the objects that config values refer to. Prompt builder names are only stored while
 * loading, so a caller must run apply_prompt_selection afterwards for them to take effect. A
 * failed lookup or check throws, and the load then returns no catalog.
 */
#include "qorv_inference/catalog/lm_invoker_catalog.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/catalog/prompt_builder_catalog.hpp"
#include "qorv_inference/client_management/client_manager.hpp"
#include "qorv_inference/lm_invoker/build_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_inference::catalog {

namespace lm_invoker_catalog_detail {

// The logger is created on the first call and shared by later ones, which avoids depending on the
// initialization order of globals in other translation units.
const qorv_core::Logger& logger() {
  static const qorv_core::Logger instance =
      qorv_core::LoggerManager().get_logger("LMInvokerCatalog");
  return instance;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
  // of throwing: "en" against "env:" gives false.
  return text.substr(0, prefix.size()) == prefix;
}

// A name that can only be a variable's: echoed in messages, where a pasted key never is.
bool looks_like_variable_name(std::string_view text) {
  if (text.empty()) return false;
  // The cast matters because the cctype functions are undefined for negative char values, which
  // non-ASCII bytes can be.
  const auto head = static_cast<unsigned char>(text.front());
  // The head is checked apart from the rest because a digit may follow but not lead: "A1" passes,
  // "1A" and "sk-abc" do not.
  if (!(std::isupper(head) || head == '_')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isupper(u) || std::isdigit(u) || u == '_';
  });
}

// Tells an unset variable (nullopt) from one set to an empty text (""), so callers that test the
// optional accept an empty value as present.
std::optional<std::string> env(const std::string& name) {
  // getenv would read "A" for "A=B" or "A\0B": no variable has either name.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  // The text is copied at once, since getenv's buffer belongs to the environment and a later
  // change to it may invalidate the pointer.
  return std::string(value);
}

bool is_schema_key(std::string_view key) {
  for (const auto& entry : CONFIG_SCHEMA_MAP) {
    if (entry.key == key) return true;
  }
  return false;
}

// The data part of a resolved mapping as Json, its typed entries apart.
struct SplitMapping {
  // Starts as an empty object rather than null, so a mapping whose entries are all typed still
  // hands the record parsers a JSON object.
  qorv_core::Json data = qorv_core::Json::object();
  qorv_core::Kwargs typed{};
};

// The value must be JSON or a Kwargs, because the object pointer is dereferenced unchecked;
// _load_config ensures this by calling is_mapping first.
SplitMapping split(const qorv_core::Value& value) {
  SplitMapping out;
  if (value.is_json()) {
    out.data = value.json();
    return out;
  }
  for (const auto& [name, entry] : *value.object<qorv_core::Kwargs>()) {
    if (entry.is_json()) {
      out.data[name] = entry.json();
    } else {
      out.typed.set(name, entry);
    }
  }
  return out;
}

// Reports the first entry only and needs at least one. Callers that reject a particular entry wrap
// it in a Kwargs of its own, so the message names that entry and not whichever comes first in the
// mapping.
[[noreturn]] void refuse_typed(std::string_view record_class, const qorv_core::Kwargs& typed) {
  const auto& [name, value] = *typed.begin();
  throw qorv_core::TypeError(std::string(record_class) + " field '" + name +
                             "' cannot hold an object of type " + value.type_name() + ".");
}

// The configuration record of one schema key, from a mapping whose values may be objects.
qorv_core::Value config_record(std::string_view key, const qorv_core::Value& value) {
  SplitMapping parts = split(value);
  if (key == "client_config") {
    schema::ClientConfigOptions options;
    // The plain fields go through the record's own JSON parser and only the resulting lifecycle is
    // taken over; the live objects are added below, as JSON cannot carry them.
    options.lifecycle = schema::ClientConfig::from_json(parts.data)->lifecycle();
    for (const auto& [name, entry] : parts.typed) {
      // Name and held type must both match. An "http_client" entry holding some other type falls
      // through to the refusal, just as an unknown name does.
      if (name == "http_client" && entry.holds<qorv_support::http::Client>()) {
        options.http_client = entry.object<qorv_support::http::Client>();
      } else if (name == "manager" && entry.holds<client_management::ClientManager>()) {
        options.manager = entry.object<client_management::ClientManager>();
      } else {
        qorv_core::Kwargs one{{name, entry}};
        refuse_typed("ClientConfig", one);
      }
    }
    return qorv_core::Value(schema::ClientConfig::create(std::move(options)), "ClientConfig");
  }
  if (key == "retry_config") {
    auto record = std::make_shared<qorv_core::RetryConfig>(qorv_core::RetryConfig::from_json(parts.data));
    for (const auto& [name, entry] : parts.typed) {
      auto translators = entry.object<std::vector<qorv_core::ErrorTranslator>>();
      // A null pointer here means the entry holds another type, so a right name with a wrong
      // object is refused before the dereference below.
      if (name != "error_translators" || !translators) {
        qorv_core::Kwargs one{{name, entry}};
        refuse_typed("RetryConfig", one);
      }
      record->error_translators = *translators;
    }
    return qorv_core::Value(std::move(record), "RetryConfig");
  }
  // The two remaining records take no objects at all, so a single typed entry is enough to refuse
  // the mapping.
  if (!parts.typed.empty()) refuse_typed(key == "thinking" ? "ThinkingConfig" : "ContentPolicy", parts.typed);
  if (key == "thinking") {
    return qorv_core::Value(
        std::make_shared<schema::ThinkingConfig>(schema::ThinkingConfig::from_json(parts.data)),
        "ThinkingConfig");
  }
  // Reached for "content_policy", the one key of CONFIG_SCHEMA_MAP not handled above. A key added
  // to that table needs its own branch here, or it would be built as a ContentPolicy.
  return qorv_core::Value(std::make_shared<schema::content_policy::ContentPolicy>(
                              schema::content_policy::ContentPolicy::from_mapping(parts.data)),
                          "ContentPolicy");
}

// A mapping has two forms after reference resolution: JSON when it holds no typed object, Kwargs
// when it does.
bool is_mapping(const qorv_core::Value& value) {
  return (value.is_json() && value.json().is_object()) || value.holds<qorv_core::Kwargs>();
}

// A variable named as credentials are (a KEY, SECRET, TOKEN, PAT or PASSWORD part): refused
// as well, so a variable no provider reads yet, or one of the caller's own, is no way in.
bool names_a_credential(std::string_view name) {
  // Walks the parts between underscores and compares each one whole: "MY_API_KEY" splits into MY,
  // API and KEY and matches, while "MONKEY_ID" does not.
  std::size_t start = 0;
  while (start <= name.size()) {
    // The last part has no underscore after it, so npos is cut down to the length; start then
    // becomes length + 1 and ends the loop.
    const std::size_t end = std::min(name.find('_', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    for (std::string_view word : {"KEY", "SECRET", "TOKEN", "PAT", "PASSWORD", "CREDENTIALS"}) {
      if (part == word) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace lm_invoker_catalog_detail

const std::set<std::string>& LM_INVOKER_REQUIRED_COLUMNS() {
  static const std::set<std::string> columns{"name", "model_id", "credentials", "config"};
  return columns;
}

const std::set<std::string>& LM_INVOKER_OPTIONAL_COLUMNS() {
  static const std::set<std::string> columns{"system_template", "user_template",
                                             "prompt_builder_kwargs", "prompt_builder_name"};
  return columns;
}

const std::set<std::string>& CREDENTIAL_ENV_VARS() {
  // The table the providers' key lookups read: a variable no row names cannot be looked up.
  static const std::set<std::string> names = [] {
    std::set<std::string> out;
    for (std::string_view name : qorv_clients::credential_env_vars()) out.emplace(name);
    return out;
  }();
  return names;
}

// ---- building ----

LMInvokerCatalog LMInvokerCatalog::_build_catalog(const std::vector<qorv_core::Json>& data_list,
                                                  const Registry& objects) {
  schema::OrderedMap<ComponentPtr> invokers;
  schema::OrderedMap<std::string> names;
  for (const auto& record : data_list) {
    // A record that fails throws from here. The maps are locals until the loop is done, so no
    // partly filled catalog escapes.
    auto [name, invoker] = _init_component(record, objects);
    if (invokers.contains(name)) catalog_detail::warn_repeated_name(CLASS_NAME, name);
    const std::string prompt_name = text_cell(record, "prompt_builder_name");
    invokers.set(name, std::move(invoker));
    // The name is moved only now, after its last other use. Records without a prompt builder name
    // add no entry, and _select_prompt_name then goes on to the selection's rules.
    if (!prompt_name.empty()) names.set(std::move(name), prompt_name);
  }
  LMInvokerCatalog catalog;
  catalog.components = std::move(invokers);
  catalog.prompt_builder_names = std::move(names);
  return catalog;
}

std::pair<std::string, LMInvokerCatalog::ComponentPtr> LMInvokerCatalog::_init_component(
    const qorv_core::Json& data, const Registry& objects) {
  // Runs first, so a record with the wrong columns is rejected before any environment variable is
  // read or an invoker is built.
  _validate_columns(data, LM_INVOKER_REQUIRED_COLUMNS(), LM_INVOKER_OPTIONAL_COLUMNS());
  std::string name = text_cell(data, "name");
  std::string model_id = _load_model_id(data);
  qorv_core::Value credentials = _load_credentials(data);
  qorv_core::Kwargs config = _load_config(data, objects);
  ComponentPtr invoker = lm_invoker::build_lm_invoker(model_id, credentials, config);

  std::string system_template = text_cell(data, "system_template");
  std::string user_template = text_cell(data, "user_template");
  qorv_core::Json builder_kwargs = _extract_dict_data(data, "prompt_builder_kwargs");
  const std::string prompt_name = text_cell(data, "prompt_builder_name");
  const bool kwargs_given = !catalog_detail::is_empty_value(builder_kwargs);
  const bool inline_input = !system_template.empty() || !user_template.empty() || kwargs_given;
  // A record gets its builder either from its own cells or by name from a prompt catalog.
  // Accepting both would leave the named one unused, because apply_prompt_selection skips invokers
  // that already have a builder.
  if (!prompt_name.empty() && inline_input) {
    throw qorv_core::ValueError("Invoker record '" + name +
                                "' cannot combine prompt_builder_name with inline prompt input.");
  }
  if (inline_input) {
    if (!builder_kwargs.is_object()) {
      throw qorv_core::TypeError("PromptBuilder() argument after ** must be a mapping, not " +
                                 qorv_core::json_type_name(builder_kwargs));
    }
    lm_invoker::operations::prompt_operations::PromptBuildOptions build;
    build.system_template = std::move(system_template);
    build.user_template = std::move(user_template);
    build.prompt_builder_kwargs = qorv_core::Kwargs::from_json(builder_kwargs);
    invoker->prompt().build(std::move(build));
  }
  return {std::move(name), std::move(invoker)};
}

// ---- value resolution ----

void LMInvokerCatalog::_validate_env_vars(const std::set<std::string>& env_var_keys) {
  // Collects every unset name before throwing, so one error lists them all, in the set's sorted
  // order: with B and A unset it ends in "A, B".
  std::vector<std::string> missing;
  for (const auto& name : env_var_keys) {
    if (!lm_invoker_catalog_detail::env(name)) missing.push_back(name);
  }
  if (missing.empty()) return;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
  throw qorv_core::ValueError("Missing environment variable(s): " + names);
}

std::string LMInvokerCatalog::_load_model_id(const qorv_core::Json& data) {
  std::string model_id = text_cell(data, "model_id");
  static const std::regex placeholder{std::string(MODEL_ID_ENV_VAR_REGEX_PATTERN)};
  std::set<std::string> names;
  // Names are gathered as copies in a set before anything is replaced: the iterator points into
  // model_id, which the replacement changes, and a placeholder used twice is checked once.
  for (auto it = std::sregex_iterator(model_id.begin(), model_id.end(), placeholder);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  if (names.empty()) return model_id;
  for (const auto& name : names) {
    // Checked before the lookup, so a credential variable is refused whether or not it is set, and
    // its value is never read here.
    if (CREDENTIAL_ENV_VARS().contains(name) ||
        lm_invoker_catalog_detail::names_a_credential(name)) {
      throw qorv_core::ValueError("The model id of record '" + record_name(data) +
                                  "' names the credential variable " + name +
                                  "; credentials belong in the credentials column.");
    }
  }
  _validate_env_vars(names);
  for (const auto& name : names) {
    const std::string token = "${" + name + "}";
    const std::string value = lm_invoker_catalog_detail::env(name).value_or("");
    // The search resumes behind the inserted value, so a value containing its own placeholder
    // cannot loop forever. For "openai/${M}" with M=gpt, the token at 7 becomes "gpt" and the
    // search goes on from 10.
    for (std::size_t at = model_id.find(token); at != std::string::npos;
         at = model_id.find(token, at + value.size())) {
      model_id.replace(at, token.size(), value);
    }
  }
  return model_id;
}

std::string LMInvokerCatalog::_resolve_credential_value(const std::string& raw_value) {
  using lm_invoker_catalog_detail::starts_with;
  // Everything after the prefix is taken literally and not resolved again: "raw:env:X" yields
  // "env:X", and "raw:" alone yields an empty text.
  if (starts_with(raw_value, KeywordPrefix::RAW)) return raw_value.substr(KeywordPrefix::RAW.size());
  std::string name;
  if (starts_with(raw_value, KeywordPrefix::ENV)) {
    name = raw_value.substr(KeywordPrefix::ENV.size());
    // "env:" with nothing behind it ends here too, since an empty name counts as unset.
    _validate_env_vars({name});
  } else {
    lm_invoker_catalog_detail::logger().warning(
        "Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is "
        "required.");
    // Without a prefix the whole text is tried as a variable name; it is not used as the
    // credential itself.
    name = raw_value;
    if (!lm_invoker_catalog_detail::env(name)) {
      // A bare value may be a pasted key: only a variable's shape is echoed.
      if (lm_invoker_catalog_detail::looks_like_variable_name(name)) _validate_env_vars({name});
      throw qorv_core::ValueError(
          "Missing environment variable(s): a credential without a prefix names no set "
          "variable (the value is not shown).");
    }
  }
  // The dereference relies on the branches above, each of which has thrown if the variable is
  // unset.
  return *lm_invoker_catalog_detail::env(name);
}

qorv_core::Json LMInvokerCatalog::_resolve_credentials_dict(const qorv_core::Json& credentials) {
  qorv_core::Json out = qorv_core::Json::object();
  for (const auto& [key, value] : credentials.items()) {
    // Numbers, booleans, null and nested values are refused rather than converted. The message
    // gives the key and the type but not the value, which may be a secret.
    if (!value.is_string()) {
      throw qorv_core::TypeError("The credential '" + key + "' must be text, not " +
                                 qorv_core::json_type_name(value) + ".");
    }
    out[key] = _resolve_credential_value(value.get<std::string>());
  }
  return out;
}

qorv_core::Value LMInvokerCatalog::_load_credentials(const qorv_core::Json& data) {
  const auto cell = data.find("credentials");
  // A record made in code may hold the mapping directly, while one read from text holds it as JSON
  // in a string, which is parsed below.
  if (cell != data.end() && cell->is_object()) return qorv_core::Value(_resolve_credentials_dict(*cell));
  const std::string text = text_cell(data, "credentials");
  if (text.empty()) return qorv_core::Value();
  // Parsing without exceptions makes a failed parse an ordinary case: "env:OPENAI_API_KEY" is not
  // JSON and so counts as one credential.
  const qorv_core::Json parsed = qorv_core::Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return qorv_core::Value(qorv_core::Secret(_resolve_credential_value(text)));
  if (parsed.is_object()) return qorv_core::Value(_resolve_credentials_dict(parsed));
  // Text that happens to be valid JSON but no object lands here: 123 parses as a number and is
  // refused, whereas "raw:123" does not parse and gives the credential "123".
  throw qorv_core::ValueError("Invalid credentials format: expected a JSON object, got " +
                              qorv_core::json_type_name(parsed) + ".");
}

qorv_core::Value LMInvokerCatalog::_resolve_object_references_recursive(
    const qorv_core::Json& value, const qorv_core::Kwargs& objects,
    std::vector<std::string>& missing_keys) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // A reference is a whole string that begins with the prefix; "obj:" further inside a text is
    // left alone.
    if (!lm_invoker_catalog_detail::starts_with(text, KeywordPrefix::OBJECT)) return value;
    const std::string key = text.substr(KeywordPrefix::OBJECT.size());
    if (!key.empty()) {
      if (const qorv_core::Value* found = objects.find(key)) return *found;
    }
    // The walk goes on after a missing key so that one error can name them all. The unresolved
    // text returned here is dropped when _resolve_object_references throws.
    missing_keys.push_back(key.empty() ? "<empty>" : key);
    return value;
  }
  if (value.is_object()) {
    auto walked = std::make_shared<qorv_core::Kwargs>();
    bool typed = false;
    for (const auto& [key, item] : value.items()) {
      qorv_core::Value resolved = _resolve_object_references_recursive(item, objects, missing_keys);
      // One typed item makes its container non-JSON, and so every container around it: in {"a":
      // {"b": "obj:x"}} with a typed x, both mappings come back as Kwargs.
      typed = typed || !resolved.is_json();
      walked->set(key, std::move(resolved));
    }
    if (typed) return qorv_core::Value(std::move(walked), "dict");
    return walked->to_json();
  }
  if (value.is_array()) {
    auto walked = std::make_shared<std::vector<qorv_core::Value>>();
    bool typed = false;
    for (const auto& item : value) {
      walked->push_back(_resolve_object_references_recursive(item, objects, missing_keys));
      typed = typed || !walked->back().is_json();
    }
    if (typed) return qorv_core::Value(std::move(walked), "list");
    qorv_core::Json out = qorv_core::Json::array();
    // json() can be relied on for each item, because the typed case has already returned.
    for (const auto& item : *walked) out.push_back(item.json());
    return out;
  }
  return value;
}

qorv_core::Value LMInvokerCatalog::_resolve_object_references(const qorv_core::Json& value,
                                                              const qorv_core::Kwargs& objects) {
  std::vector<std::string> missing;
  qorv_core::Value walked = _resolve_object_references_recursive(value, objects, missing);
  if (!missing.empty()) {
    std::string keys;
    for (std::size_t i = 0; i < missing.size(); ++i) keys += (i ? ", " : "") + missing[i];
    throw qorv_core::ValueError("Missing object reference(s): " + keys);
  }
  return walked;
}

qorv_core::Kwargs LMInvokerCatalog::_load_config(const qorv_core::Json& data,
                                                 const Registry& objects) {
  const qorv_core::Json config = _extract_dict_data(data, "config");
  if (!config.is_object()) {
    throw qorv_core::TypeError("The config of record '" + record_name(data) +
                               "' must be a JSON object, not " + qorv_core::json_type_name(config) +
                               ".");
  }
  // With no registry the lookup runs against an empty one, so any "obj:" reference is reported as
  // missing instead of passing through as text.
  const qorv_core::Value resolved =
      _resolve_object_references(config, objects.value_or(qorv_core::Kwargs{}));
  qorv_core::Kwargs out;
  if (resolved.is_json()) {
    out = qorv_core::Kwargs::from_json(resolved.json());
  } else {
    // The config was checked to be an object, so a result that is not JSON can only be the Kwargs
    // form of a mapping.
    out = *resolved.object<qorv_core::Kwargs>();
  }
  qorv_core::Kwargs built;
  for (const auto& [key, value] : out) {
    // A schema key whose value is no mapping is kept as it is, which lets "thinking": "obj:t"
    // supply a finished record from the registry.
    if (lm_invoker_catalog_detail::is_schema_key(key) && lm_invoker_catalog_detail::is_mapping(value)) {
      built.set(key, lm_invoker_catalog_detail::config_record(key, value));
    } else {
      built.set(key, value);
    }
  }
  return built;
}

// ---- prompt selection ----

schema::PromptSelectionConfig LMInvokerCatalog::_resolve_prompt_selection(
    const std::optional<schema::PromptSelectionConfig>& prompt_selection) {
  return prompt_selection.value_or(schema::PromptSelectionConfig{});
}

void LMInvokerCatalog::_validate_prompt_names(const PromptBuilderCatalog& catalog,
                                              const schema::PromptSelectionConfig& selection) const {
  // Every name is checked, including those that no invoker will end up using, so a mistyped
  // default is reported even when more specific rules cover all invokers. The set drops repeats
  // and sorts the names.
  std::set<std::string> referenced;
  for (const auto& [invoker, name] : prompt_builder_names) referenced.insert(name);
  for (const auto& [model, name] : selection.model_id_prompt_names) referenced.insert(name.str());
  for (const auto& [provider, name] : selection.provider_prompt_names) referenced.insert(name.str());
  if (selection.default_prompt_name) referenced.insert(selection.default_prompt_name->str());
  std::vector<std::string> missing;
  for (const auto& name : referenced) {
    if (!catalog.components.contains(name)) missing.push_back(name);
  }
  if (missing.empty()) return;
  std::string list = "[";
  for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", '" : "'") + missing[i] + "'";
  throw qorv_core::ValueError("Missing prompt builder names: " + list + "]");
}

std::optional<std::string> LMInvokerCatalog::_select_prompt_name(
    const std::string& invoker_name, const lm_invoker::BaseLMInvoker& invoker,
    const schema::PromptSelectionConfig& prompt_selection) const {
  // Goes from the most specific rule to the most general and stops at the first match; nullopt
  // means that no rule applies and the invoker stays without a builder.
  if (const std::string* own = prompt_builder_names.find(invoker_name); own && !own->empty()) {
    return *own;
  }
  const auto by_model = prompt_selection.model_id_prompt_names.find(invoker.model_id());
  if (by_model != prompt_selection.model_id_prompt_names.end()) return by_model->second.str();
  for (const auto& [provider, name] : prompt_selection.provider_prompt_names) {
    // The selection's keys are enum values while the invoker reports its provider as text, so the
    // entries are compared one by one through their text form.
    if (qorv_core::enum_text(provider) == invoker.model_provider()) return name.str();
  }
  if (prompt_selection.default_prompt_name) return prompt_selection.default_prompt_name->str();
  return std::nullopt;
}

LMInvokerCatalog& LMInvokerCatalog::apply_prompt_selection(
    const PromptBuilderCatalog& prompt_builder_catalog,
    const schema::PromptSelectionConfig& prompt_selection) {
  const schema::PromptSelectionConfig& selection = prompt_selection;
  // Must come before the loop: it rejects unknown names while no invoker has been touched, and it
  // is what lets at() below find every chosen name.
  _validate_prompt_names(prompt_builder_catalog, selection);
  for (const auto& [name, invoker] : components) {
    auto& prompt = invoker->prompt();
    // Builders made from inline cells are kept, and so are those attached by an earlier call; a
    // second selection fills only the gaps.
    if (prompt.prompt_builder) continue;
    const std::optional<std::string> chosen = _select_prompt_name(name, *invoker, selection);
    if (!chosen) continue;
    prompt.build(prompt_builder_catalog.components.at(*chosen));
  }
  return *this;
}

LMInvokerCatalog& LMInvokerCatalog::apply_prompt_selection(
    const PromptBuilderCatalog& prompt_builder_catalog, const qorv_core::Json& prompt_selection) {
  std::optional<schema::PromptSelectionConfig> selection;
  // Null leaves the optional empty, which _resolve_prompt_selection turns into a default
  // selection, so the names given by the records still apply.
  if (!prompt_selection.is_null()) {
    selection = schema::PromptSelectionConfig::from_json(prompt_selection);
  }
  return apply_prompt_selection(prompt_builder_catalog, _resolve_prompt_selection(selection));
}

}  // namespace qorv_inference::catalog
