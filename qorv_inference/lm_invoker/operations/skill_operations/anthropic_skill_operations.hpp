// AnthropicSkillOperations: `invoker.skill()` of the Anthropic invoker, over the Skills beta
// API. Creates skills from a ZIP package or a single SKILL.md, lists them over every page,
// retrieves and deletes them (their versions first); `version()` gives their versions. Every
// skill comes back as a Skill of provider "anthropic"; every failure as SkillOperationError.
//
//   namespace qs = qorv_inference::schema;
//   qorv_inference::schema::AttachmentPtr file = skill_md;  // an Attachment of pdf-tools/SKILL.md
//   qorv_inference::schema::Skill skill = co_await invoker->skill().create(file, "PDF tools");
//   std::vector<qorv_inference::schema::Skill> all = co_await invoker->skill().list();
//   qorv_inference::schema::Skill next = co_await invoker->skill().version().create(skill.id,
//   file); co_await invoker->skill().delete_(skill.id);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/version_operations/anthropic_version_operations.hpp"

namespace qorv_clients::anthropic {
class Client;
struct SkillFile;
}  // namespace qorv_clients::anthropic

namespace qorv_inference::lm_invoker {
class AnthropicLMInvoker;
}  // namespace qorv_inference::lm_invoker

namespace qorv_inference::lm_invoker::operations::skill_operations {

// An attachment of this MIME type is a finished skill package, uploaded unopened.
inline constexpr std::string_view SKILL_ZIP_MIME_TYPE = "application/zip";
// A file name with this ending (case-sensitive) is a single skill file.
inline constexpr std::string_view SKILL_MARKDOWN_EXTENSION = ".md";
// The skill file's name inside a package built from a single file.
inline constexpr std::string_view DEFAULT_SKILL_NAME = "SKILL.md";
// The provider fails this way when deleting a skill's latest version (a known limitation).
inline constexpr std::string_view INTERNAL_SERVER_ERROR_MSG = "internal server error";

using version_operations::AnthropicClientBlock;
using version_operations::AnthropicClientScope;
using version_operations::AnthropicVersionOperations;
using version_operations::client_files;
using version_operations::SkillUploadFile;

// The attachment a skill operation was given; ValueError for none.
const qorv_inference::schema::attachment::Attachment& attachment_of(
    const qorv_inference::schema::AttachmentPtr& file);

class AnthropicSkillOperations : public SkillOperations {
 public:
  // The namespace of `invoker`, which owns it.
  explicit AnthropicSkillOperations(AnthropicLMInvoker& invoker);
  // `invoker` names the logger and the errors; `scope` is its client scope.
  AnthropicSkillOperations(OperationsInvoker& invoker, AnthropicClientScope scope);

  // `name` (when not empty) is sent as "display_title", over one in `options`.
  qorv_core::Task<qorv_inference::schema::Skill> _create(qorv_inference::schema::AttachmentPtr file,
                                                         std::optional<std::string> name,
                                                         qorv_core::Json options) override;
  qorv_core::Task<std::vector<qorv_inference::schema::Skill>> _list() override;
  qorv_core::Task<std::vector<qorv_inference::schema::Skill>> _list_skill() override;
  qorv_core::Task<qorv_inference::schema::Skill> _retrieve(std::string skill_id) override;
  // Deletes every version first; versions the provider fails to delete with an internal
  // server error are named in one error at the end, and the skill is then kept.
  qorv_core::Task<void> _delete(std::string skill_id) override;
  qorv_core::Task<qorv_inference::schema::Skill> _update(std::string skill_id,
                                                         qorv_inference::schema::AttachmentPtr file,
                                                         qorv_core::Json options) override;
  qorv_core::Task<std::vector<qorv_inference::schema::Skill>> _list_versions(
      std::string skill_id) override;
  std::unique_ptr<VersionOperations> _make_version() override;

  // ---- shared with the version namespace ----
  // The provider's skill record, unchanged.
  qorv_core::Task<qorv_core::Json> _retrieve_raw(std::string skill_id);
  qorv_core::Task<qorv_inference::schema::Skill> _retrieve_skill_info(std::string skill_id);
  // The upload list: the caller's ZIP package as it is, or a package built around a single
  // SKILL.md, named after the skill its front matter declares.
  std::vector<SkillUploadFile> _format_skill_file(
      const qorv_inference::schema::attachment::Attachment& file) const;
  // Every record of `initial_page` and of the pages after it, parsed in page order; a page
  // token seen before ends the walk with a warning. Logs `log_message` with "{count}" filled.
  qorv_core::Task<std::vector<qorv_inference::schema::Skill>> _paginate_skills(
      qorv_core::Json initial_page,
      std::function<qorv_inference::schema::Skill(const qorv_core::Json&)> parser_func,
      std::function<qorv_core::Task<qorv_core::Json>(std::string)> next_page_fetcher,
      std::string log_message);
  static qorv_inference::schema::Skill _parse_skill(const qorv_core::Json& data);
  // `skill_type`: the type of the skill the version belongs to.
  static qorv_inference::schema::Skill _parse_skill_version(const qorv_core::Json& data,
                                                            const std::string& skill_type);
  // One client scope of the invoker.
  qorv_core::Task<void> _with_client(AnthropicClientBlock block) const;

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "AnthropicSkillOperations"; }

 private:
  AnthropicClientScope scope_;
};

}  // namespace qorv_inference::lm_invoker::operations::skill_operations
