/*
 * Routes the public version calls to the provider hooks. Each public method asks `is_wrapped`
 * whether its hook was recorded as overridden at construction. If so, the hook runs inside `wrap`,
 * which turns its failures into SkillOperationError; if not, it runs bare, so the base's
 * OperationUnsupportedError reaches the caller unchanged.
 */
#include "qorv_inference/lm_invoker/operations/skill_operations/version_operations/version_operations.hpp"

namespace qorv_inference::lm_invoker::operations::skill_operations::version_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::Skill;

Task<std::vector<Skill>> VersionOperations::list(std::string skill_id) {
  if (!is_wrapped("list")) co_return co_await _list(std::move(skill_id));
  // The lambda refers to parameters held in this coroutine's frame, which lasts until the awaited
  // `wrap` is done.
  const std::function<Task<std::vector<Skill>>()> op = [&] { return _list(skill_id); };
  co_return co_await wrap("list", op);
}

Task<Skill> VersionOperations::create(std::string skill_id,
                                      qorv_inference::schema::AttachmentPtr file, Json options) {
  if (!is_wrapped("create"))
    co_return co_await _create(std::move(skill_id), std::move(file), std::move(options));
  const std::function<Task<Skill>()> op = [&] { return _create(skill_id, file, options); };
  co_return co_await wrap("create", op);
}

Task<Skill> VersionOperations::retrieve(std::string skill_id, std::string version) {
  if (!is_wrapped("retrieve"))
    co_return co_await _retrieve(std::move(skill_id), std::move(version));
  const std::function<Task<Skill>()> op = [&] { return _retrieve(skill_id, version); };
  co_return co_await wrap("retrieve", op);
}

Task<void> VersionOperations::delete_(std::string skill_id, std::string version) {
  // The name must match the one inserted by `_apply_operation_wrapping`, which has no trailing
  // underscore; a mismatch would silently skip the wrapping.
  if (!is_wrapped("delete")) co_return co_await _delete(std::move(skill_id), std::move(version));
  const std::function<Task<void>()> op = [&] { return _delete(skill_id, version); };
  co_await wrap("delete", op);
}

// The `co_return` is never reached, but it makes this a coroutine, so the refusal surfaces when
// the task is awaited.
Task<std::vector<Skill>> VersionOperations::_list(std::string) {
  refuse_operation(_invoker, "skill.version.list()");
  co_return std::vector<Skill>{};
}
Task<Skill> VersionOperations::_create(std::string, qorv_inference::schema::AttachmentPtr, Json) {
  refuse_operation(_invoker, "skill.version.create()");
  co_return Skill{};
}
Task<Skill> VersionOperations::_retrieve(std::string, std::string) {
  refuse_operation(_invoker, "skill.version.retrieve()");
  co_return Skill{};
}
Task<void> VersionOperations::_delete(std::string, std::string) {
  refuse_operation(_invoker, "skill.version.delete()");
  co_return;
}

}  // namespace qorv_inference::lm_invoker::operations::skill_operations::version_operations
