// Defines the native tool schema: tools the model provider runs on its side.
//
//   using qorv_inference::schema::NativeTool;
//   NativeTool search = NativeTool::web_search({{"search_context_size", "high"}});
//   NativeTool drive = NativeTool::mcp_connector("connector_googledrive", "drive",
//                                                qorv_core::Secret(token));
//   NativeTool tool = NativeTool::from_str_or_dict("code_interpreter");
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/option_holder.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/schema/attachment_store.hpp"
#include "qorv_inference/schema/credentials.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/skill.hpp"

namespace qorv_inference::schema {

// Defines valid keys in native tool.
struct Key {
  Key() = delete;
  static constexpr std::string_view ALLOWED_TOOLS = "allowed_tools";
  static constexpr std::string_view AUTH = "auth";
  static constexpr std::string_view CONNECTOR_ID = "connector_id";
  static constexpr std::string_view DATA_STORES = "data_stores";
  static constexpr std::string_view EXTRA_PARAMS = "extra_params";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view SKILL_ID = "skill_id";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view VERSION = "version";
};

// An asynchronous function yielding an access token. It is handed the call's
// "mcp_connector_auth_kwargs" (an empty mapping when the call gives none).
using AccessTokenFunction =
    std::function<qorv_core::Task<std::string>(const qorv_core::Json& auth_kwargs)>;
// The authorization of an MCP connector: a static access token, OAuth credentials that
// refresh themselves, or a token function. Kept out of `kwargs` so it never prints or
// serialises in the clear.
using McpAuth =
    std::variant<qorv_core::Secret, std::shared_ptr<OAuthCredentials>, AccessTokenFunction>;

// The named-only arguments of NativeTool::skill.
struct SkillArgs {
  std::optional<std::string> skill_id{};
  std::optional<std::string> type_{};
  std::optional<std::string> version{};
};

// Defines the native tool schema.
struct NativeTool {
  NativeToolType type = NativeToolType::WEB_SEARCH;
  // The additional keyword arguments of the native tool: a mapping.
  qorv_core::Json kwargs = qorv_core::empty_json_object();
  // The MCP connector's authorization; the "auth" entry of `kwargs` is then null. Held, so
  // that a unit copying tools does not build the optional of the variant and its function.
  qorv_core::OptionHolder<std::optional<McpAuth>> auth{};

  static NativeTool code_interpreter(qorv_core::Json extra = qorv_core::empty_json_object());
  // ValueError when `data_stores` is empty.
  static NativeTool data_store(const std::vector<AttachmentStore>& data_stores,
                               qorv_core::Json extra = qorv_core::empty_json_object());
  static NativeTool image_generation(qorv_core::Json extra = qorv_core::empty_json_object());
  static NativeTool mcp_server(std::string url, std::string name,
                               std::optional<std::vector<std::string>> allowed_tools = std::nullopt,
                               qorv_core::Json extra = qorv_core::empty_json_object());
  // Overloads, not a default `auth`: that would build the optional's destructor in every
  // including unit.
  static NativeTool mcp_connector(std::string connector_id, std::string name);
  static NativeTool mcp_connector(std::string connector_id, std::string name,
                                  std::optional<McpAuth> auth,
                                  qorv_core::Json extra = qorv_core::empty_json_object());
  // From `skill` when given (the named arguments are then ignored), else from `args`.
  static NativeTool skill(const std::optional<Skill>& skill = std::nullopt, SkillArgs args = {},
                          qorv_core::Json extra = qorv_core::empty_json_object());
  // A tool type value, or a mapping whose "type" entry holds it; the other entries become
  // `kwargs` unchanged. The caller's mapping is not changed.
  static NativeTool from_str_or_dict(const qorv_core::Json& data);
  static NativeTool web_search(qorv_core::Json extra = qorv_core::empty_json_object());

  // ValueError when `kwargs` is not a mapping.
  void validate() const;
  // Token functions compare by presence only; credentials by identity.
  bool operator==(const NativeTool& other) const;
  std::string repr() const;
  std::string str() const;
};

void to_json(qorv_core::Json& j, const NativeTool& v);
// "type" required; `auth` is never read from a mapping.
void from_json(const qorv_core::Json& j, NativeTool& v);
std::ostream& operator<<(std::ostream& os, const NativeTool& v);

}  // namespace qorv_inference::schema
