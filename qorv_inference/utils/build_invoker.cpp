/*
 * Turns a model id, credentials and an optional configuration into the keyword arguments of an
 * invoker class. build_invoker_kwargs copies the configuration, writes the id's path and name over
 * it, logs the result and only then adds the credentials in the form each provider takes. The log
 * text comes from render_logged_config, which relies on the masking helpers above it. The header's
 * build_invoker template resolves the id and picks the class before it asks for these arguments.
 */
#include "qorv_inference/utils/build_invoker.hpp"

#include <algorithm>
#include <cctype>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/value_repr.hpp"
#include "qorv_inference/schema/_helper.hpp"

namespace qorv_inference::utils {

using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_core::Secret;
using qorv_core::Value;
using schema::ModelProvider;

namespace detail {
namespace {

const qorv_core::Logger& logger() {
  // Created on the first call and kept; initialization of a local static is thread-safe.
  static const auto log =
      qorv_core::LoggerManager().get_logger("qorv_inference.utils.build_invoker");
  return log;
}

bool in(ModelProvider p, std::initializer_list<ModelProvider> set) {
  return std::find(set.begin(), set.end(), p) != set.end();
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which non-ASCII bytes can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matches words anywhere in the name and in any case, so "X-Api-Key" is caught, and so is a
// harmless "max_tokens", which contains "token".
bool names_a_credential(std::string_view key) {
  const std::string k = lower(key);
  for (const char* word : {"key", "secret", "token", "password", "credential", "authorization"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// The client's default headers: every value is masked, whatever the header's name, since any
// header (a cookie, a vendor's token) may carry a credential.
bool names_headers(std::string_view key) {
  return lower(key) == "default_headers";
}

// Finds "://" at any position, so a text with a URL in its middle also goes through redaction.
bool looks_like_url(std::string_view text) {
  return text.find("://") != std::string_view::npos;
}

// A copy of `value` with credential-named entries masked and URLs redacted, at any depth.
Json sanitize(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return looks_like_url(s) ? Json(schema::redact_url(s, 200)) : value;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sanitize(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) {
      // The name decides before the value is looked at: an object or list under a credential name
      // is replaced whole by the mask, and only entries with other names are descended into.
      out[k] = names_a_credential(k) ? Json(Secret::MASK)
               : names_headers(k)    ? qorv_clients::masked_header_values(v)
                                     : sanitize(v);
    }
    return out;
  }
  // Numbers, booleans and null come back unchanged.
  return value;
}

// Accepts a Secret or a JSON string; nothing is returned for other values, which tells
// build_invoker_kwargs to try the credentials as a mapping.
std::optional<std::string> text_of(const Value& v) {
  if (auto s = v.object<const Secret>()) return s->reveal();
  if (v.is_json() && v.json().is_string()) return v.json().get<std::string>();
  return std::nullopt;
}

// A credential text kept as a Secret, so no later printout shows it.
Value secret_value(const Json& v) {
  // A value that is not text, such as the null of a missing entry, is passed on as it is.
  if (v.is_string()) return Value(Secret(v.get<std::string>()));
  return Value(v);
}

// Picks one keyword by the look of the text. "sa.json" becomes credentials_path for GOOGLE but
// api_key for OPENAI; for DATASAUR "dsr_1" becomes api_key and "abc" jwe_secret_or_config.
void process_str_credentials(const std::string& text, ModelProvider provider, Kwargs& config) {
  if (provider == ModelProvider::GOOGLE && text.ends_with(".json")) {
    config.set(std::string(Key::CREDENTIALS_PATH), Json(text));
  } else if (provider == ModelProvider::DATASAUR && !text.starts_with(DATASAUR_API_KEY_PREFIX)) {
    config.set(std::string(Key::JWE_SECRET_OR_CONFIG), Value(Secret(text)));
  } else {
    config.set(std::string(Key::API_KEY), Value(Secret(text)));
  }
}

void process_dict_credentials(const Json& mapping, ModelProvider provider, Kwargs& config) {
  auto entry = [&](std::string_view key) -> Json {
    // A missing entry reads as null instead of raising an error.
    const auto it = mapping.find(std::string(key));
    return it == mapping.end() ? Json() : *it;
  };
  switch (provider) {
    case ModelProvider::BEDROCK:
      // Both keys are set even when the mapping lacks them, so a missing one puts null over a
      // value from the configuration.
      config.set(std::string(Key::ACCESS_KEY_ID), entry(Key::ACCESS_KEY_ID));
      config.set(std::string(Key::SECRET_ACCESS_KEY), secret_value(entry(Key::SECRET_ACCESS_KEY)));
      break;
    case ModelProvider::DATASAUR:
      config.set(std::string(Key::JWE_SECRET_OR_CONFIG), mapping);
      break;
    case ModelProvider::GOOGLE:
      config.set(std::string(Key::CREDENTIALS_INFO), mapping);
      break;
    case ModelProvider::LANGCHAIN: {
      // Credentials are merged into model_kwargs and win on equal names: {"temperature": 0,
      // "api_key": "a"} with credentials {"api_key": "b"} keeps the temperature and takes "b". An
      // existing model_kwargs that is not an object is replaced.
      Json merged = Json::object();
      if (const Value* existing = config.find(Key::MODEL_KWARGS);
          existing && existing->is_json() && existing->json().is_object()) {
        merged = existing->json();
      }
      for (const auto& [k, v] : mapping.items()) merged[k] = v;
      config.set(std::string(Key::MODEL_KWARGS), merged);
      break;
    }
    case ModelProvider::PORTKEY:
      // Only these names are copied, and only when present, so an absent one leaves the configured
      // value in place, unlike for BEDROCK.
      for (auto key : {Key::PORTKEY_API_KEY, Key::PROVIDER_API_KEY, Key::API_KEY, Key::PROVIDER,
                       Key::CONFIG, Key::CUSTOM_HOST}) {
        const auto it = mapping.find(std::string(key));
        if (it == mapping.end()) continue;
        const bool secret =
            key == Key::PORTKEY_API_KEY || key == Key::PROVIDER_API_KEY || key == Key::API_KEY;
        config.set(std::string(key), secret ? secret_value(*it) : Value(*it));
      }
      break;
    // For other providers a credentials mapping has no effect.
    default:
      break;
  }
}

}  // namespace

schema::ModelId resolve_model_id(const ModelIdArg& model_id) {
  if (const auto* text = std::get_if<std::string>(&model_id)) {
    return schema::ModelId::from_string(*text);
  }
  return std::get<schema::ModelId>(model_id);
}

void throw_invalid_provider(ModelProvider provider, const std::vector<ModelProvider>& valid) {
  std::string message = "Invalid model provider: " + qorv_core::py_repr(to_string(provider)) +
                        ".\nValid providers include:";
  // Providers appear in the order of the caller's table.
  for (const auto p : valid) message += "\n- " + qorv_core::py_repr(to_string(p));
  throw qorv_core::ValueError(message);
}

std::string render_logged_config(const Kwargs& kwargs) {
  // Entries with these names are left out altogether. Others that carry a secret keep their name
  // and show the mask: "access_key_id" is not listed but contains "key", so it is logged as
  // masked.
  static const std::vector<std::string_view> kHidden = {
      Key::CLIENT_CONFIG,        Key::API_KEY,          Key::SECRET_ACCESS_KEY,
      Key::JWE_SECRET_OR_CONFIG, Key::CREDENTIALS_INFO, Key::PORTKEY_API_KEY,
      Key::PROVIDER_API_KEY};
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : kwargs) {
    if (std::find(kHidden.begin(), kHidden.end(), name) != kHidden.end()) continue;
    if (!first) out += ", ";
    first = false;
    out += qorv_core::py_repr(name) + ": ";
    // Connection parameters carry the password under any name the connector uses: the
    // whole value is masked, not only the entries whose names say so.
    if (name == Key::CONNECTION_CONFIG || names_a_credential(name) || value.holds<Secret>()) {
      out += qorv_core::py_repr(Secret::MASK);
    } else if (value.is_json() && names_headers(name)) {
      out += qorv_core::py_repr(qorv_clients::masked_header_values(value.json()));
    } else if (value.is_json()) {
      out += qorv_core::py_repr(sanitize(value.json()));
    } else {
      // Reached only by values that are neither JSON nor a Secret.
      out += qorv_core::get_value_repr(value);
    }
  }
  return out + "}";
}

Kwargs build_invoker_kwargs(const schema::ModelId& id, const Value& credentials,
                            const std::optional<Kwargs>& config, std::string_view class_name) {
  // Works on a copy, so the caller's configuration stays unchanged.
  Kwargs kwargs = config.value_or(Kwargs{});
  const ModelProvider provider = id.provider;
  const Json path = id.path ? Json(*id.path) : Json();
  // The model id's parts win over the same settings in the configuration: a caller's setting
  // that differs is dropped, and said so (a URL shown redacted).
  const auto set_from_id = [&](std::string_view key, const Json& value) {
    // Warns only when a non-null JSON setting differs from the id's; an equal one is rewritten
    // silently.
    if (const Value* given = kwargs.find(key);
        given && given->is_json() && !given->is_none() && given->json() != value) {
      const auto shown = [](const Json& v) {
        return v.is_string() ? qorv_core::py_repr(schema::redact_url(v.get<std::string>(), 200))
                             : qorv_core::py_repr(sanitize(v));
      };
      logger().warning("The %s setting %s is dropped: the model id gives %s.",
                       qorv_core::py_repr(std::string(key)), shown(given->json()), shown(value));
    }
    kwargs.set(std::string(key), value);
  };
  // Written even when the id has no path, in which case null replaces a configured value.
  if (provider == ModelProvider::AZURE_OPENAI) set_from_id(Key::AZURE_ENDPOINT, path);
  if (provider == ModelProvider::LANGCHAIN) set_from_id(Key::MODEL_CLASS_PATH, path);
  const bool requires_base_url = in(provider, {ModelProvider::DATASAUR});
  const bool optional_path = schema::provider_optional_path(provider);
  // Providers with an optional path take base_url from the id only if its path is not empty;
  // otherwise a configured base_url survives. For DATASAUR the id's path is written in every case.
  if (requires_base_url || (optional_path && id.path && !id.path->empty())) {
    set_from_id(Key::BASE_URL, path);
  }
  if (provider != ModelProvider::DATASAUR) {
    // The name goes under azure_deployment for AZURE_OPENAI, model_id for LITELLM and model_name
    // for the rest; DATASAUR gets no name at all.
    std::string_view name_key = DEFAULT_MODEL_NAME_KEY;
    for (const auto& [p, key] : MODEL_NAME_KEY_MAP) {
      if (p == provider) name_key = key;
    }
    set_from_id(name_key, id.name ? Json(*id.name) : Json());
  }
  // Logged before the credentials are merged, so the credentials argument is not part of the
  // logged configuration.
  logger().info("Building %s with the following config:\n%s", qorv_core::py_repr(class_name),
                render_logged_config(kwargs));
  // Text is tried first, then a mapping; null or anything else adds nothing.
  if (const auto text = text_of(credentials)) {
    process_str_credentials(*text, provider, kwargs);
  } else if (credentials.is_json() && credentials.json().is_object()) {
    process_dict_credentials(credentials.json(), provider, kwargs);
  }
  return kwargs;
}

}  // namespace detail
}  // namespace qorv_inference::utils
