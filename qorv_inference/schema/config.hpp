// Configuration records that invokers accept: client ownership, thinking, text truncation,
// automatic upload, prompt-builder selection.
//
//   #include "qorv_inference/client_management/client_manager.hpp"
//   namespace qs = qorv_inference::schema;
//   auto manager = std::make_shared<qorv_inference::client_management::ClientManager>();
//   std::shared_ptr<const qs::ClientConfig> shared = qs::ClientConfig::create(
//       {.lifecycle = qs::ClientLifecycle::PERSISTENT, .manager = manager});  // several invokers
//   qorv_core::Json effort = {{"effort", "high"}};
//   qs::ThinkingConfig thinking = qs::ThinkingConfig::from_json(effort);
//   qs::PromptSelectionConfig prompts{.default_prompt_name = qs::PromptBuilderName("concise")};
//   qs::TruncationConfig truncation{.max_length = 512, .truncate_side = qs::TruncateSide::LEFT};
//   truncation.validate();
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/ordered_map.hpp>
#include <optional>
#include <string>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_support::http {
class Client;
}
namespace qorv_inference::client_management {
class ClientManager;
}

namespace qorv_inference::schema {

using qorv_core::Json;

struct ClientConfigOptions {
  ClientLifecycle lifecycle = ClientLifecycle::EPHEMERAL;
  // A transport owned by the caller (or by `manager`, when set); each invoker checks it fits.
  std::shared_ptr<qorv_support::http::Client> http_client{};
  // Caller-owned tracker that shares and closes this configuration's clients.
  std::shared_ptr<client_management::ClientManager> manager{};
};

// Who owns an invoker's provider client and how long it lives. Its identity is its meaning:
// held as shared_ptr<const ClientConfig>, equal only to itself (compare the pointers), and
// never changed after creation. Two invokers share clients through a manager only when given
// the very same object.
class ClientConfig {
 public:
  // ValueError when an ephemeral config carries an http_client or a manager: closing the
  // client after each operation would close one it does not own.
  static std::shared_ptr<const ClientConfig> create(ClientConfigOptions options = {});
  // From a mapping: only "lifecycle" has a data form; unknown fields are refused.
  static std::shared_ptr<const ClientConfig> from_json(const Json& j);

  ClientLifecycle lifecycle() const { return options_.lifecycle; }
  const std::shared_ptr<qorv_support::http::Client>& http_client() const { return options_.http_client; }
  const std::shared_ptr<client_management::ClientManager>& manager() const {
    return options_.manager;
  }

  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;
  bool operator==(const ClientConfig&) const = delete;  // compare identities instead

 private:
  explicit ClientConfig(ClientConfigOptions options) : options_(std::move(options)) {}
  void _validate_ephemeral_ownership() const;
  ClientConfigOptions options_;
};

// Whether and how a language model reasons before answering. Unknown fields are refused.
struct ThinkingConfig {
  bool enabled = true;
  // A portable effort; each provider invoker checks its value. Never empty when given.
  std::optional<std::string> effort{};
  // Further provider keyword arguments; always a mapping.
  Json kwargs = qorv_core::empty_json_object();

  void validate() const;
  static ThinkingConfig from_json(const Json& j);
};

// How long an embedded text may be (in characters) and which end is cut. Unknown fields
// are ignored.
struct TruncationConfig {
  std::int64_t max_length = 0;  // required: at least 1
  // None means RIGHT where the truncation is applied.
  std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;

  void validate() const;
  static TruncationConfig from_json(const Json& j);
};

// Whether large attachments are uploaded automatically, and how many uploads run at once.
// Unknown fields are ignored.
struct AutoUploadConfig {
  bool enabled = true;
  std::int64_t max_concurrency = 8;  // at least 1

  void validate() const;
  static AutoUploadConfig from_json(const Json& j);
};

// The name of a prompt builder: stripped of surrounding whitespace, then at least 1 character.
class PromptBuilderName {
 public:
  PromptBuilderName(std::string_view name);  // NOLINT: converts like the text it is
  PromptBuilderName(const char* name) : PromptBuilderName(std::string_view(name)) {}
  const std::string& str() const { return name_; }
  operator std::string_view() const { return name_; }
  bool operator==(const PromptBuilderName&) const = default;

 private:
  std::string name_;
};

// Named prompt builders by exact model id, by provider, or by default, in that precedence
// (applied by the invoker catalog). Unknown fields are ignored.
struct PromptSelectionConfig {
  // Keys are model-id texts, used unchanged; insertion order is kept.
  nlohmann::ordered_map<std::string, PromptBuilderName> model_id_prompt_names{};
  nlohmann::ordered_map<ModelProvider, PromptBuilderName> provider_prompt_names{};
  std::optional<PromptBuilderName> default_prompt_name{};

  static PromptSelectionConfig from_json(const Json& j);
};

void to_json(Json& j, const ThinkingConfig& v);
void from_json(const Json& j, ThinkingConfig& v);
void to_json(Json& j, const TruncationConfig& v);
void from_json(const Json& j, TruncationConfig& v);
void to_json(Json& j, const AutoUploadConfig& v);
void from_json(const Json& j, AutoUploadConfig& v);
void to_json(Json& j, const PromptBuilderName& v);
void to_json(Json& j, const PromptSelectionConfig& v);
void from_json(const Json& j, PromptSelectionConfig& v);

}  // namespace qorv_inference::schema
