/*
 * Reads, checks and writes the configuration records. Small helpers turn one JSON value into a
 * boolean, integer, enum value, name or mapping, and report a failure under the record and field
 * name. The free from_json functions use them to fill a fresh record, call validate() where the
 * type has one, and only then replace the target, so a rejected mapping leaves it unchanged. The
 * static members reach those functions through schema::, because the plain name would find the
 * member itself. Unknown keys are refused for client and thinking settings and ignored for the
 * rest.
 */
#include "qorv_inference/schema/config.hpp"

#include <unicode/utf8.h>

#include <cmath>
#include <initializer_list>
#include <string_view>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/record.hpp"
#include "qorv_support/json/py_space.hpp"

namespace qorv_inference::schema {

namespace {

using qorv_core::detail::throw_record_field_error;

void require_mapping(std::string_view type, const Json& j) {
  if (!j.is_object()) qorv_core::detail::throw_record_not_mapping(type, j);
}

// Throws on the first key that is not in the allowed list, so a misspelt "efort" is reported and
// does not silently leave effort unset.
void refuse_unknown(std::string_view type, const Json& j,
                    std::initializer_list<std::string_view> fields) {
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (auto f : fields) known = known || key == f;
    if (!known) throw_record_field_error(type, key, "extra fields are not permitted");
  }
}

bool read_bool(std::string_view type, const char* field, const Json& value) {
  if (!value.is_boolean()) {
    throw_record_field_error(type, field, "expected a boolean, got " + qorv_core::py_repr(value));
  }
  return value.get<bool>();
}

// Whole numbers only: 2 and 2.0 pass, 2.5, true and "2" do not.
std::int64_t read_int(std::string_view type, const char* field, const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound lies just under 2^63, about 9.223e18, so the cast below cannot overflow, which
    // would be undefined behaviour. 512.0 gives 512, while 2.5, 1e19, infinity and NaN fall
    // through to the error.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  throw_record_field_error(type, field, "expected an integer, got " + qorv_core::py_repr(value));
}

void require_at_least_one(std::string_view type, const char* field, std::int64_t value) {
  if (value < 1) {
    throw_record_field_error(type, field, "must be at least 1, got " + std::to_string(value));
  }
}

template <typename E>
E read_enum(std::string_view type, const char* field, const Json& value) {
  // The enum error does not know which field was being read, so it is caught and thrown again
  // under the record and field name.
  try {
    return qorv_core::enum_from_json<E>(value);
  } catch (const qorv_core::Exception& e) {
    throw_record_field_error(type, field, e.message());
  }
}

// Returns a view into the given text, not a copy, so the text must outlive the result. It moves
// inward from both ends, one UTF-8 character at a time: for " hi\n" begin stops at 1 and end at 3,
// which leaves "hi".
std::string_view strip_python_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    // U8_NEXT gives a negative value for malformed UTF-8. Stopping there keeps those bytes in the
    // result, and the backward loop does the same.
    if (c < 0 || !qorv_support::json::py_isspace(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = n;
  // Text made only of whitespace has already moved begin up to n, so this loop does not run and
  // the result is empty. Passing begin to U8_PREV keeps the backward step from going past it.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !qorv_support::json::py_isspace(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The field is a std::string because callers pass built paths, such as "model_id_prompt_names."
// plus the id, so that an error points at the exact entry.
PromptBuilderName read_name(std::string_view type, const std::string& field, const Json& value) {
  if (!value.is_string()) {
    throw_record_field_error(type, field, "expected a string, got " + qorv_core::py_repr(value));
  }
  try {
    return PromptBuilderName(value.get_ref<const std::string&>());
  } catch (const qorv_core::ValueError& e) {
    throw_record_field_error(type, field, e.message());
  }
}

// Hands back the reference it was given, not a copy, so the loops over its items() walk the
// caller's own JSON and no temporary is left dangling.
const Json& read_mapping(std::string_view type, const char* field, const Json& value) {
  if (!value.is_object()) {
    throw_record_field_error(type, field, "expected a mapping, got " + qorv_core::py_repr(value));
  }
  return value;
}

}  // namespace

std::shared_ptr<const ClientConfig> ClientConfig::create(ClientConfigOptions options) {
  // Not make_shared: the constructor is private.
  std::shared_ptr<const ClientConfig> config(new ClientConfig(std::move(options)));
  // The shared_ptr already owns the object, so if this check throws, the object is freed and no
  // invalid config reaches the caller.
  config->_validate_ephemeral_ownership();
  return config;
}

void ClientConfig::_validate_ephemeral_ownership() const {
  // EPHEMERAL is the default lifecycle, so options that set only a manager or an http_client are
  // refused until PERSISTENT is chosen explicitly.
  if (options_.lifecycle == ClientLifecycle::EPHEMERAL &&
      (options_.http_client || options_.manager)) {
    throw qorv_core::ValueError(
        "client_config with an injected `http_client` or `manager` requires "
        "lifecycle=ClientLifecycle.PERSISTENT; ephemeral ownership would close a client it does "
        "not own.");
  }
}

std::shared_ptr<const ClientConfig> ClientConfig::from_json(const Json& j) {
  constexpr std::string_view type = "ClientConfig";
  require_mapping(type, j);
  refuse_unknown(type, j, {"lifecycle"});
  ClientConfigOptions options;
  if (auto it = j.find("lifecycle"); it != j.end()) {
    options.lifecycle = read_enum<ClientLifecycle>(type, "lifecycle", *it);
  }
  // Each call makes a new object. As a config is equal only to itself, reading the same mapping
  // twice gives two configs that do not count as the same one.
  return create(std::move(options));
}

// The length is checked after stripping, so " a " becomes "a" and "   " throws. The message shows
// the text as it was given, with its whitespace.
PromptBuilderName::PromptBuilderName(std::string_view name) : name_(strip_python_whitespace(name)) {
  if (name_.empty()) {
    throw qorv_core::ValueError(
        "Invalid PromptBuilderName: must hold at least 1 character after stripping whitespace, "
        "got " +
        qorv_core::py_repr(std::string(name)));
  }
}

void to_json(Json& j, const PromptBuilderName& v) {
  j = v.str();
}

void to_json(Json& j, const PromptSelectionConfig& v) {
  j = Json::object();
  Json by_id = Json::object();
  for (const auto& [id, name] : v.model_id_prompt_names) by_id[id] = name.str();
  Json by_provider = Json::object();
  for (const auto& [provider, name] : v.provider_prompt_names) {
    // JSON object keys must be strings, so the provider is written as its enum text; from_json
    // turns the key back with read_enum.
    by_provider[std::string(qorv_core::enum_text(provider))] = name.str();
  }
  j["model_id_prompt_names"] = std::move(by_id);
  j["provider_prompt_names"] = std::move(by_provider);
  j["default_prompt_name"] =
      v.default_prompt_name ? Json(v.default_prompt_name->str()) : Json(nullptr);
}

void from_json(const Json& j, PromptSelectionConfig& v) {
  constexpr std::string_view type = "PromptSelectionConfig";
  require_mapping(type, j);
  PromptSelectionConfig out;
  if (auto it = j.find("model_id_prompt_names"); it != j.end()) {
    for (const auto& [id, name] : read_mapping(type, "model_id_prompt_names", *it).items()) {
      out.model_id_prompt_names.emplace(id, read_name(type, "model_id_prompt_names." + id, name));
    }
  }
  if (auto it = j.find("provider_prompt_names"); it != j.end()) {
    for (const auto& [key, name] : read_mapping(type, "provider_prompt_names", *it).items()) {
      // read_enum takes a JSON value, so the key is wrapped in one. An unknown provider is
      // reported under the map's name, a bad prompt name under the map's name plus the key.
      auto provider = read_enum<ModelProvider>(type, "provider_prompt_names", Json(key));
      out.provider_prompt_names.emplace(provider,
                                        read_name(type, "provider_prompt_names." + key, name));
    }
  }
  // Null means no default, matching what to_json writes for an unset name. The two maps above do
  // not accept null.
  if (auto it = j.find("default_prompt_name"); it != j.end() && !it->is_null()) {
    out.default_prompt_name = read_name(type, "default_prompt_name", *it);
  }
  v = std::move(out);
}

PromptSelectionConfig PromptSelectionConfig::from_json(const Json& j) {
  PromptSelectionConfig v;
  schema::from_json(j, v);
  return v;
}

// The fields are public, so a config built by hand is unchecked until its owner calls this;
// from_json calls it itself. An unset effort passes, but an empty text does not.
void ThinkingConfig::validate() const {
  if (effort && effort->empty()) {
    throw_record_field_error("ThinkingConfig", "effort", "must hold at least 1 character");
  }
  if (!kwargs.is_object()) {
    throw_record_field_error("ThinkingConfig", "kwargs",
                             "expected a mapping, got " + qorv_core::py_repr(kwargs));
  }
}

void from_json(const Json& j, ThinkingConfig& v) {
  constexpr std::string_view type = "ThinkingConfig";
  require_mapping(type, j);
  refuse_unknown(type, j, {"enabled", "effort", "kwargs"});
  ThinkingConfig out;
  if (auto it = j.find("enabled"); it != j.end()) out.enabled = read_bool(type, "enabled", *it);
  // A null effort counts as absent, whereas a null "enabled" is refused by read_bool.
  if (auto it = j.find("effort"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      throw_record_field_error(type, "effort", "expected a string, got " + qorv_core::py_repr(*it));
    }
    out.effort = it->get<std::string>();
  }
  // Copied without a check of its kind; validate() below refuses anything that is not a mapping.
  if (auto it = j.find("kwargs"); it != j.end()) out.kwargs = *it;
  out.validate();
  v = std::move(out);
}

void to_json(Json& j, const ThinkingConfig& v) {
  j = Json::object();
  j["enabled"] = v.enabled;
  j["effort"] = v.effort;
  j["kwargs"] = v.kwargs;
}

ThinkingConfig ThinkingConfig::from_json(const Json& j) {
  ThinkingConfig v;
  schema::from_json(j, v);
  return v;
}

void TruncationConfig::validate() const {
  // max_length starts at 0, so a config whose length was never set fails here.
  require_at_least_one("TruncationConfig", "max_length", max_length);
}

void from_json(const Json& j, TruncationConfig& v) {
  constexpr std::string_view type = "TruncationConfig";
  require_mapping(type, j);
  TruncationConfig out;
  auto it = j.find("max_length");
  if (it == j.end()) throw_record_field_error(type, "max_length", "field required");
  out.max_length = read_int(type, "max_length", *it);
  // There are three cases: a missing key keeps the default RIGHT, null clears the side, and any
  // other value must be a valid TruncateSide.
  if (auto side = j.find("truncate_side"); side != j.end()) {
    out.truncate_side = side->is_null()
                            ? std::nullopt
                            : std::optional(read_enum<TruncateSide>(type, "truncate_side", *side));
  }
  out.validate();
  v = out;
}

void to_json(Json& j, const TruncationConfig& v) {
  j = Json::object();
  j["max_length"] = v.max_length;
  j["truncate_side"] = v.truncate_side;
}

TruncationConfig TruncationConfig::from_json(const Json& j) {
  TruncationConfig v;
  schema::from_json(j, v);
  return v;
}

void AutoUploadConfig::validate() const {
  // The check ignores enabled, so a max_concurrency of 0 throws even when uploads are turned off.
  require_at_least_one("AutoUploadConfig", "max_concurrency", max_concurrency);
}

void from_json(const Json& j, AutoUploadConfig& v) {
  constexpr std::string_view type = "AutoUploadConfig";
  require_mapping(type, j);
  AutoUploadConfig out;
  // Missing keys keep their defaults, so an empty mapping reads as enabled with 8 uploads at once.
  // A null for either key is refused.
  if (auto it = j.find("enabled"); it != j.end()) out.enabled = read_bool(type, "enabled", *it);
  if (auto it = j.find("max_concurrency"); it != j.end()) {
    out.max_concurrency = read_int(type, "max_concurrency", *it);
  }
  out.validate();
  v = out;
}

void to_json(Json& j, const AutoUploadConfig& v) {
  j = Json::object();
  j["enabled"] = v.enabled;
  j["max_concurrency"] = v.max_concurrency;
}

AutoUploadConfig AutoUploadConfig::from_json(const Json& j) {
  AutoUploadConfig v;
  schema::from_json(j, v);
  return v;
}

}  // namespace qorv_inference::schema
