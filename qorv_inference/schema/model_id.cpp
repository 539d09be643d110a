#include "qorv_inference/schema/model_id.hpp"

#include <algorithm>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_regex.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/_helper.hpp"

namespace qorv_inference::schema {
namespace {

using qorv_core::py_repr;

// The published pattern, extended so that user information in the authority stays in the
// path: without it "https://user:secret@host:name" would split inside the credentials and
// put the password into the model name.
constexpr std::string_view kUrlNameWithUserinfo =
    R"(^(https?://(?:[^\s/]*@|(?![^\s/]*@))[^:\s/@]+(?::\d+)?(?:/[^:\s/]*)*/?):(.+)$)";

const qorv_core::PyRegex& url_name_regex() {
  static const qorv_core::PyRegex re{kUrlNameWithUserinfo};
  return re;
}

// True when `text` is an http(s) URL whose authority holds user information.
bool carries_userinfo(std::string_view text) {
  std::size_t start = 0;
  if (text.starts_with("http://")) {
    start = 7;
  } else if (text.starts_with("https://")) {
    start = 8;
  } else {
    return false;
  }
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
    if (c == '@') return true;
  }
  return false;
}

// True when `text` begins as a base URL does: a scheme and "://", or a host and a port
// followed by "/". Such a rest that fails the pattern is a mistyped URL, never a model name:
// taken as a name, it would send the call (and the key) to the provider's default URL.
// Names with ":" or "/" ("llama3.2:1b", "Qwen/Qwen3-8B") do not begin so.
bool begins_like_base_url(std::string_view text) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (const auto scheme_end = text.find("://");
      scheme_end != std::string_view::npos && scheme_end > 0 && is_alpha(text[0]) &&
      std::all_of(text.begin(), text.begin() + scheme_end, [&](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return true;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = text.substr(0, colon);
  if (host.find_first_of("/@ \t") != std::string_view::npos) return false;
  std::size_t i = colon + 1;
  const std::size_t port_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i > port_start && i < text.size() && text[i] == '/';
}

template <std::size_t N>
bool contains(const ModelProvider (&set)[N], ModelProvider p) {
  return std::find(std::begin(set), std::end(set), p) != std::end(set);
}

}  // namespace

bool provider_optional_path(ModelProvider provider) {
  return contains(PROVIDERS_OPTIONAL_PATH, provider);
}
bool provider_supports_path(ModelProvider provider) {
  return contains(PROVIDERS_SUPPORT_PATH, provider);
}

std::pair<std::optional<std::string>, std::string> ModelId::_parse_path(std::string_view model_name,
                                                                        bool optional_path,
                                                                        bool validate_url) {
  if (validate_url) {
    if (auto m = url_name_regex().match(model_name)) {
      return {(*m)[1], *(*m)[2]};
    }
    // A base URL with credentials and no model name, or a mistyped base URL: never hand the
    // URL on as a name.
    if (optional_path && !carries_userinfo(model_name) && !begins_like_base_url(model_name))
      return {std::nullopt, std::string(model_name)};
  } else {
    const auto sep = model_name.find(PATH_SEPARATOR);
    if (sep != std::string_view::npos) {
      return {std::string(model_name.substr(0, sep)), std::string(model_name.substr(sep + 1))};
    }
    if (optional_path) return {std::nullopt, std::string(model_name)};
  }
  // Credentials never reach the message.
  const std::string shown =
      py_repr(carries_userinfo(model_name) ? redact_url(model_name, model_name.size())
                                           : std::string(model_name));
  throw qorv_core::ValueError("Invalid format: " + shown + ". Expected " +
                              py_repr(validate_url ? "base-url:name" : "path:name") + ".");
}

ModelId ModelId::from_string(std::string_view model_id,
                             const std::optional<ModelValidationMap>& validation_map) {
  static const ModelValidationMap empty;
  const ModelValidationMap& map = validation_map ? *validation_map : empty;
  for (const auto& entry : map) qorv_core::validate_enum<ModelProvider>(entry.first);

  const auto sep = model_id.find(PROVIDER_SEPARATOR);
  if (sep == std::string_view::npos) {
    throw qorv_core::ValueError("Invalid format: " + py_repr(model_id) +
                                ". Expected 'provider/model-name'.");
  }
  const std::string_view provider_text = model_id.substr(0, sep);
  const std::string_view rest = model_id.substr(sep + 1);
  const ModelProvider provider = qorv_core::enum_from_string<ModelProvider>(provider_text);

  ModelId out;
  out.provider = provider;
  if (provider_supports_path(provider)) {
    auto [path, name] =
        _parse_path(rest, provider_optional_path(provider), provider != ModelProvider::LANGCHAIN);
    out.path = std::move(path);
    out.name = std::move(name);
  } else if (provider == ModelProvider::DATASAUR) {
    out.path = std::string(rest);
  } else {
    out.name = std::string(rest);
  }

  for (const auto& [key, names] : map) {
    if (key != provider_text) continue;
    const bool allowed =
        out.name && std::find(names.begin(), names.end(), *out.name) != names.end();
    if (!allowed) {
      throw qorv_core::ValueError("Invalid " + py_repr(provider_text) + " model: " +
                                  (out.name ? py_repr(*out.name) : std::string("None")) +
                                  ". Valid model names: " + qorv_core::py_repr_set(names) + ".");
    }
  }
  return out;
}

std::string ModelId::to_string() const {
  std::string joined;
  bool first = true;
  for (const auto* part : {&path, &name}) {
    if (!*part || (*part)->empty()) continue;
    if (!first) joined += PATH_SEPARATOR;
    joined += **part;
    first = false;
  }
  return std::string(qorv_core::enum_text(provider)) + std::string(PROVIDER_SEPARATOR) + joined;
}

std::string ModelId::to_log_string() const {
  std::string out(qorv_core::enum_text(provider));
  if (name && !name->empty()) out += std::string(PROVIDER_SEPARATOR) + *name;
  return out;
}

void to_json(qorv_core::Json& j, const ModelId& v) {
  j = qorv_core::Json::object();
  j["provider"] = v.provider;
  j["name"] = v.name;
  j["path"] = v.path;
}

void from_json(const qorv_core::Json& j, ModelId& v) {
  if (!j.is_object())
    throw qorv_core::TypeError("ModelId must be built from a mapping, got " +
                               qorv_core::py_repr(j));
  if (!j.contains("provider")) throw qorv_core::ValueError("ModelId: field 'provider' is required");
  ModelId out;
  out.provider = j.at("provider").get<ModelProvider>();
  if (auto it = j.find("name"); it != j.end()) out.name = it->get<std::optional<std::string>>();
  if (auto it = j.find("path"); it != j.end()) out.path = it->get<std::optional<std::string>>();
  v = std::move(out);
}

}  // namespace qorv_inference::schema
