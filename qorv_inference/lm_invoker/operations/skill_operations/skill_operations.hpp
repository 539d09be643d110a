// SkillOperations: `invoker.skill`, the skills a provider stores, and `version()`, their
// versions. The base refuses every operation; a provider subclass overrides the hooks it
// offers (each then reaches callers only as SkillOperationError), and reads single
// Markdown skill files with `_extract_skill_name`.
//
//   #include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
//   qorv_inference::lm_invoker::AnthropicLMInvoker& invoker = anthropic_invoker;
//   auto& skills = invoker.skill();
//   std::string name = skills._extract_skill_name("---\nname: my-skill\n---\n# Body\n");
//   qorv_inference::schema::AttachmentPtr file = skill_md;  // an Attachment of a SKILL.md
//   qorv_inference::schema::Skill s = co_await skills.create(file, "My skill");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_inference/lm_invoker/operations/skill_operations/version_operations/version_operations.hpp"
#include "qorv_inference/lm_invoker/operations/utils.hpp"
#include "qorv_inference/schema/skill.hpp"

namespace qorv_inference::lm_invoker::operations::skill_operations {

using version_operations::VersionOperations;

// 1 to 64 of a-z, 0-9 and single inner hyphens, matched against the whole name.
inline constexpr std::string_view SKILL_NAME_PATTERN =
    "^(?=.{1,64}$)(?!.*--)[a-z0-9]+(?:-[a-z0-9]+)*$";
inline constexpr std::string_view FRONTMATTER_DELIMITER = "---";
inline constexpr std::string_view NAME_FIELD = "name";
inline constexpr std::string_view INVALID_SKILL_FORMAT_MSG = "Invalid skill format.";
// Bounds of reading front matter: nodes after alias expansion, and nesting depth.
inline constexpr std::size_t FRONTMATTER_MAX_NODES = 10000;
inline constexpr std::size_t FRONTMATTER_MAX_DEPTH = 64;

// Whether `name` follows the skill-name rule.
bool is_valid_skill_name(std::string_view name);

class SkillOperations : public SupportedMethodsMixin {
 public:
  explicit SkillOperations(OperationsInvoker& invoker) : _invoker(invoker) {}

  // `name`: a display name, unique at the provider; `options`: passed to the provider.
  qorv_core::Task<qorv_inference::schema::Skill> create(qorv_inference::schema::AttachmentPtr file,
                                                        std::optional<std::string> name,
                                                        qorv_core::Json options);
  qorv_core::Task<qorv_inference::schema::Skill> create(
      qorv_inference::schema::AttachmentPtr file) {
    return create(std::move(file), std::nullopt, qorv_core::empty_json_object());
  }
  qorv_core::Task<qorv_inference::schema::Skill> create(qorv_inference::schema::AttachmentPtr file,
                                                        std::optional<std::string> name) {
    return create(std::move(file), std::move(name), qorv_core::empty_json_object());
  }
  qorv_core::Task<std::vector<qorv_inference::schema::Skill>> list();
  // Deprecated since 0.6.0: use list().
  qorv_core::Task<std::vector<qorv_inference::schema::Skill>> list_skill();
  qorv_core::Task<qorv_inference::schema::Skill> retrieve(std::string skill_id);
  // "delete" in the provider's vocabulary and in messages.
  qorv_core::Task<void> delete_(std::string skill_id);
  // Deprecated since 0.6.0: use version().create(skill_id, file, options).
  qorv_core::Task<qorv_inference::schema::Skill> update(std::string skill_id,
                                                        qorv_inference::schema::AttachmentPtr file,
                                                        qorv_core::Json options);
  qorv_core::Task<qorv_inference::schema::Skill> update(
      std::string skill_id, qorv_inference::schema::AttachmentPtr file) {
    return update(std::move(skill_id), std::move(file), qorv_core::empty_json_object());
  }
  // Deprecated since 0.6.0: use version().list(skill_id).
  qorv_core::Task<std::vector<qorv_inference::schema::Skill>> list_versions(std::string skill_id);
  // Created on the first successful access and kept; the base refuses every access.
  VersionOperations& version();

  // The skill name from a Markdown file's YAML front matter; SkillOperationError
  // "Invalid skill format." (and variants) or "Invalid skill name '<name>'.".
  std::string _extract_skill_name(std::string_view data) const;
  // The front matter as a mapping (YAML core schema only; tags beyond it are refused).
  qorv_core::Json _parse_frontmatter(std::string_view data) const;
  // The text between the opening "---\n" and the next line starting with "---", or none.
  static std::optional<std::string_view> _extract_frontmatter(std::string_view text);

  std::string class_name() const override { return "SkillOperations"; }

  // Provider hooks; overrides must be public so the wrapping can see them.
  virtual qorv_core::Task<qorv_inference::schema::Skill> _create(
      qorv_inference::schema::AttachmentPtr file, std::optional<std::string> name,
      qorv_core::Json options);
  virtual qorv_core::Task<std::vector<qorv_inference::schema::Skill>> _list();
  virtual qorv_core::Task<std::vector<qorv_inference::schema::Skill>> _list_skill();
  virtual qorv_core::Task<qorv_inference::schema::Skill> _retrieve(std::string skill_id);
  virtual qorv_core::Task<void> _delete(std::string skill_id);
  virtual qorv_core::Task<qorv_inference::schema::Skill> _update(
      std::string skill_id, qorv_inference::schema::AttachmentPtr file, qorv_core::Json options);
  virtual qorv_core::Task<std::vector<qorv_inference::schema::Skill>> _list_versions(
      std::string skill_id);
  // The version namespace of a provider subclass; the base refuses.
  virtual std::unique_ptr<VersionOperations> _make_version();

 protected:
  template <typename Self>
  SkillOperations(OperationsInvoker& invoker, const Self* self) : _invoker(invoker) {
    _apply_operation_wrapping(self);
  }
  template <typename Self>
  void _apply_operation_wrapping(const Self*) {
    using detail::defined_below;
    if (defined_below<SkillOperations>(&Self::_create)) wrapped_.insert("create");
    if (defined_below<SkillOperations>(&Self::_list)) wrapped_.insert("list");
    if (defined_below<SkillOperations>(&Self::_list_skill)) wrapped_.insert("list_skill");
    if (defined_below<SkillOperations>(&Self::_retrieve)) wrapped_.insert("retrieve");
    if (defined_below<SkillOperations>(&Self::_delete)) wrapped_.insert("delete");
    if (defined_below<SkillOperations>(&Self::_update)) wrapped_.insert("update");
    if (defined_below<SkillOperations>(&Self::_list_versions)) wrapped_.insert("list_versions");
  }
  template <typename R>
  qorv_core::Task<R> wrap(std::string name,
                          const std::function<qorv_core::Task<R>()>& operation) const {
    return _wrap_operation<qorv_inference::exceptions::SkillOperationError, R>(
        *this, "skill." + name, operation);
  }
  bool is_wrapped(std::string_view name) const { return wrapped_.find(name) != wrapped_.end(); }

  OperationsInvoker& _invoker;

 private:
  [[noreturn]] void invalid(std::string message, std::exception_ptr cause = nullptr) const;

  MethodSet wrapped_;
  std::unique_ptr<VersionOperations> version_;
};

}  // namespace qorv_inference::lm_invoker::operations::skill_operations
