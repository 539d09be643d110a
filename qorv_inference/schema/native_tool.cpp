#include "qorv_inference/schema/native_tool.hpp"

#include <cctype>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/option_holder_detail.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_inference/schema/_record.hpp"

QORV_CORE_OPTION_HOLDER_INSTANTIATE(std::optional<qorv_inference::schema::McpAuth>)

// Native tools, and the provider skills they are built from.
namespace qorv_inference::schema {

using qorv_core::Json;
using qorv_core::py_repr;

namespace {

Json extra_mapping(Json extra, const char* factory) {
  if (extra.is_null()) return Json::object();
  if (!extra.is_object()) {
    throw qorv_core::TypeError(std::string("NativeTool.") + factory +
                               "() extra keyword arguments must be a mapping, got " +
                               py_repr(extra));
  }
  return extra;
}

NativeTool make(NativeToolType type, Json kwargs) {
  NativeTool t;
  t.type = type;
  t.kwargs = std::move(kwargs);
  return t;
}

std::string key(std::string_view k) {
  return std::string(k);
}

std::string enum_member_repr(NativeToolType type) {
  std::string value = to_string(type);
  std::string name;
  for (char c : value) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "<NativeToolType." + name + ": " + py_repr(value) + ">";
}

detail::Printout native_tool_fields(const NativeTool& t) {
  detail::Printout p;
  // A server URL may carry credentials in its user part or query: printed redacted.
  Json shown = t.kwargs;
  if (auto it = shown.find(key(Key::URL)); it != shown.end() && it->is_string()) {
    *it = redact_url(it->get<std::string>());
  }
  p.add("type", enum_member_repr(t.type)).add("kwargs", py_repr(shown));
  return p;
}

detail::Printout skill_fields(const Skill& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? py_repr(*v) : "None"; };
  detail::Printout p;
  p.add("id", py_repr(s.id)).add("name", opt(s.name)).add("provider", py_repr(s.provider));
  p.add("skill_type", py_repr(s.skill_type)).add("version", opt(s.version));
  p.add("metadata", py_repr(s.metadata));
  return p;
}

}  // namespace

NativeTool NativeTool::code_interpreter(Json extra) {
  return make(NativeToolType::CODE_INTERPRETER,
              extra_mapping(std::move(extra), "code_interpreter"));
}

NativeTool NativeTool::data_store(const std::vector<AttachmentStore>& data_stores, Json extra) {
  if (data_stores.empty()) {
    throw qorv_core::ValueError("The `data_store` native tool must have at least one data store.");
  }
  Json stores = Json::array();
  for (const auto& s : data_stores) stores.push_back(s);
  Json kwargs = Json::object();
  kwargs[key(Key::DATA_STORES)] = std::move(stores);
  kwargs[key(Key::EXTRA_PARAMS)] = extra_mapping(std::move(extra), "data_store");
  return make(NativeToolType::DATA_STORE, std::move(kwargs));
}

NativeTool NativeTool::image_generation(Json extra) {
  return make(NativeToolType::IMAGE_GENERATION,
              extra_mapping(std::move(extra), "image_generation"));
}

NativeTool NativeTool::mcp_server(std::string url, std::string name,
                                  std::optional<std::vector<std::string>> allowed_tools,
                                  Json extra) {
  Json kwargs = Json::object();
  kwargs[key(Key::URL)] = std::move(url);
  kwargs[key(Key::NAME)] = std::move(name);
  kwargs[key(Key::ALLOWED_TOOLS)] = allowed_tools ? Json(*allowed_tools) : Json(nullptr);
  kwargs[key(Key::EXTRA_PARAMS)] = extra_mapping(std::move(extra), "mcp_server");
  return make(NativeToolType::MCP_SERVER, std::move(kwargs));
}

NativeTool NativeTool::mcp_connector(std::string connector_id, std::string name) {
  return mcp_connector(std::move(connector_id), std::move(name), std::nullopt);
}

NativeTool NativeTool::mcp_connector(std::string connector_id, std::string name,
                                     std::optional<McpAuth> auth, Json extra) {
  Json kwargs = Json::object();
  kwargs[key(Key::CONNECTOR_ID)] = std::move(connector_id);
  kwargs[key(Key::NAME)] = std::move(name);
  kwargs[key(Key::AUTH)] = nullptr;  // the value lives in the typed `auth` field
  kwargs[key(Key::EXTRA_PARAMS)] = extra_mapping(std::move(extra), "mcp_connector");
  NativeTool t = make(NativeToolType::MCP_CONNECTOR, std::move(kwargs));
  t.auth = std::move(auth);
  return t;
}

NativeTool NativeTool::skill(const std::optional<Skill>& skill, SkillArgs args, Json extra) {
  std::string skill_id, skill_type;
  std::optional<std::string> version;
  if (skill) {
    skill_id = skill->id;
    skill_type = skill->skill_type;
    version = skill->version;
  } else {
    if (!args.skill_id || args.skill_id->empty() || !args.type_ || args.type_->empty()) {
      throw qorv_core::ValueError("Either skill or both skill_id and type_ must be provided.");
    }
    skill_id = *args.skill_id;
    skill_type = *args.type_;
    version = args.version;
  }
  Json kwargs = Json::object();
  kwargs[key(Key::SKILL_ID)] = std::move(skill_id);
  kwargs[key(Key::TYPE)] = std::move(skill_type);
  kwargs[key(Key::VERSION)] = version ? Json(*version) : Json(nullptr);
  kwargs[key(Key::EXTRA_PARAMS)] = extra_mapping(std::move(extra), "skill");
  return make(NativeToolType::SKILL, std::move(kwargs));
}

NativeTool NativeTool::from_str_or_dict(const Json& data) {
  Json config = data.is_string() ? Json{{key(Key::TYPE), data}} : data;
  if (!config.is_object() || !config.contains(key(Key::TYPE))) {
    throw qorv_core::ValueError("Missing the 'type' key in the native tool configuration.");
  }
  Json type = config[key(Key::TYPE)];
  config.erase(key(Key::TYPE));
  NativeTool t;
  t.type = qorv_core::enum_from_json<NativeToolType>(type);
  // A token given in the mapping moves to the typed field, so it never prints in the clear.
  if (auto it = config.find(key(Key::AUTH)); it != config.end() && it->is_string()) {
    t.auth = qorv_core::Secret(it->get<std::string>());
    *it = nullptr;
  }
  t.kwargs = std::move(config);
  return t;
}

NativeTool NativeTool::web_search(Json extra) {
  return make(NativeToolType::WEB_SEARCH, extra_mapping(std::move(extra), "web_search"));
}

void NativeTool::validate() const {
  if (!kwargs.is_object()) {
    detail::throw_field_error("NativeTool", "kwargs",
                              "Input should be a valid dictionary, got " + py_repr(kwargs));
  }
}

bool NativeTool::operator==(const NativeTool& other) const {
  if (type != other.type || kwargs != other.kwargs || auth.has_value() != other.auth.has_value())
    return false;
  if (!auth) return true;
  if (auth->index() != other.auth->index()) return false;
  if (const auto* s = std::get_if<qorv_core::Secret>(&*auth)) {
    return *s == std::get<qorv_core::Secret>(*other.auth);
  }
  if (const auto* c = std::get_if<std::shared_ptr<OAuthCredentials>>(&*auth)) {
    return *c == std::get<std::shared_ptr<OAuthCredentials>>(*other.auth);
  }
  return true;
}

std::string NativeTool::repr() const {
  return native_tool_fields(*this).repr("NativeTool");
}
std::string NativeTool::str() const {
  return native_tool_fields(*this).str();
}

void to_json(Json& j, const NativeTool& v) {
  j = Json::object();
  j["type"] = v.type;
  j["kwargs"] = v.kwargs;
}

void from_json(const Json& j, NativeTool& v) {
  detail::require_mapping("NativeTool", j);
  NativeTool out;
  auto type = j.find("type");
  if (type == j.end()) detail::throw_field_error("NativeTool", "type", "Field required");
  try {
    out.type = type->get<NativeToolType>();
  } catch (const qorv_core::Exception& e) {
    detail::throw_field_error("NativeTool", "type", e.message());
  }
  detail::read_mapping("NativeTool", j, "kwargs", out.kwargs);
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const NativeTool& v) {
  return os << v.str();
}

void Skill::validate() const {
  if (!metadata.is_object()) {
    detail::throw_field_error("Skill", "metadata",
                              "Input should be a valid dictionary, got " + py_repr(metadata));
  }
}
std::string Skill::repr() const {
  return skill_fields(*this).repr("Skill");
}
std::string Skill::str() const {
  return skill_fields(*this).str();
}

void to_json(Json& j, const Skill& v) {
  j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["provider"] = v.provider;
  j["skill_type"] = v.skill_type;
  j["version"] = v.version;
  j["metadata"] = v.metadata;
}

void from_json(const Json& j, Skill& v) {
  detail::require_mapping("Skill", j);
  Skill out;
  detail::read_text("Skill", j, "id", out.id, true);
  detail::read_optional_text("Skill", j, "name", out.name);
  detail::read_text("Skill", j, "provider", out.provider, true);
  detail::read_text("Skill", j, "skill_type", out.skill_type, true);
  detail::read_optional_text("Skill", j, "version", out.version);
  detail::read_mapping("Skill", j, "metadata", out.metadata);
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const Skill& v) {
  return os << v.str();
}

bool Skill::operator==(const Skill&) const = default;

}  // namespace qorv_inference::schema
