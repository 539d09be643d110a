// VersionOperations: `invoker.skill.version`, the versions of one stored skill. The base
// refuses every operation; a provider subclass overrides the hooks it offers, and every
// hook it defines reaches callers only as SkillOperationError (or a cancellation).
//
//   auto versions = co_await invoker.skill().version().list("skill_01");
#pragma once

#include <string>
#include <vector>

#include "qorv_inference/lm_invoker/operations/utils.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/skill.hpp"

namespace qorv_inference::lm_invoker::operations::skill_operations::version_operations {

class VersionOperations : public SupportedMethodsMixin {
 public:
  explicit VersionOperations(OperationsInvoker& invoker) : _invoker(invoker) {}

  qorv_core::Task<std::vector<qorv_inference::schema::Skill>> list(std::string skill_id);
  // `options`: further named arguments for the provider.
  qorv_core::Task<qorv_inference::schema::Skill> create(std::string skill_id,
                                                        qorv_inference::schema::AttachmentPtr file,
                                                        qorv_core::Json options);
  qorv_core::Task<qorv_inference::schema::Skill> create(
      std::string skill_id, qorv_inference::schema::AttachmentPtr file) {
    return create(std::move(skill_id), std::move(file), qorv_core::empty_json_object());
  }
  qorv_core::Task<qorv_inference::schema::Skill> retrieve(std::string skill_id,
                                                          std::string version);
  // "delete" in the provider's vocabulary and in messages.
  qorv_core::Task<void> delete_(std::string skill_id, std::string version);

  std::string class_name() const override { return "VersionOperations"; }

  // Provider hooks; overrides must be public so the wrapping can see them.
  virtual qorv_core::Task<std::vector<qorv_inference::schema::Skill>> _list(std::string skill_id);
  virtual qorv_core::Task<qorv_inference::schema::Skill> _create(
      std::string skill_id, qorv_inference::schema::AttachmentPtr file, qorv_core::Json options);
  virtual qorv_core::Task<qorv_inference::schema::Skill> _retrieve(std::string skill_id,
                                                                   std::string version);
  virtual qorv_core::Task<void> _delete(std::string skill_id, std::string version);

 protected:
  template <typename Self>
  VersionOperations(OperationsInvoker& invoker, const Self* self) : _invoker(invoker) {
    _apply_operation_wrapping(self);
  }
  template <typename Self>
  void _apply_operation_wrapping(const Self*) {
    using detail::defined_below;
    if (defined_below<VersionOperations>(&Self::_list)) wrapped_.insert("list");
    if (defined_below<VersionOperations>(&Self::_create)) wrapped_.insert("create");
    if (defined_below<VersionOperations>(&Self::_retrieve)) wrapped_.insert("retrieve");
    if (defined_below<VersionOperations>(&Self::_delete)) wrapped_.insert("delete");
  }
  template <typename R>
  qorv_core::Task<R> wrap(std::string name,
                          const std::function<qorv_core::Task<R>()>& operation) const {
    return _wrap_operation<qorv_inference::exceptions::SkillOperationError, R>(
        *this, "skill.version." + name, operation);
  }
  bool is_wrapped(std::string_view name) const { return wrapped_.find(name) != wrapped_.end(); }

  OperationsInvoker& _invoker;

 private:
  MethodSet wrapped_;
};

}  // namespace qorv_inference::lm_invoker::operations::skill_operations::version_operations
