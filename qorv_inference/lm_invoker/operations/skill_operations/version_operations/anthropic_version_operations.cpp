/*
 * Runs the list, create, retrieve and delete requests for the versions of one skill. Each hook
 * puts its client call in a block, awaits `_skill_ops._with_client` on it, and reads the result
 * from a local that the block fills by reference. A version record is parsed together with its
 * skill's type, so the hooks that return skills also look up the parent skill. Errors simply
 * propagate from here; the public methods of the base class call these hooks and do the wrapping.
 */
#include "qorv_inference/lm_invoker/operations/skill_operations/version_operations/anthropic_version_operations.hpp"

#include "qorv_clients/anthropic/skills.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/anthropic_skill_operations.hpp"

namespace qorv_inference::lm_invoker::operations::skill_operations::version_operations {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::Skill;

namespace {

std::string quoted_id(const std::string& id) {
  return qorv_core::py_repr(id);
}

}  // namespace

std::vector<qorv_clients::anthropic::SkillFile> client_files(
    const std::vector<SkillUploadFile>& files) {
  std::vector<qorv_clients::anthropic::SkillFile> out;
  out.reserve(files.size());
  for (const auto& [name, data] : files) out.push_back({.name = name, .data = data});
  return out;
}

// Passing `this` selects the base's templated constructor, which finds all four hooks overridden
// and marks them for wrapping. The pointer serves for its static type alone and is not
// dereferenced, as this object is not yet constructed at that point.
AnthropicVersionOperations::AnthropicVersionOperations(
    OperationsInvoker& invoker, skill_operations::AnthropicSkillOperations& skill_ops)
    : VersionOperations(invoker, this), _skill_ops(skill_ops) {}

const MethodSet& AnthropicVersionOperations::_supported_methods() const {
  static const MethodSet methods = {"list", "create", "retrieve", "delete"};
  return methods;
}

Task<std::vector<Skill>> AnthropicVersionOperations::_list(std::string skill_id) {
  // The lookup comes first because the type it gives is needed to parse each version. If it
  // throws, no version request is sent.
  const Skill skill_info = co_await _skill_ops._retrieve_skill_info(skill_id);
  // `skill_id` is captured by reference to this coroutine's own parameter. That holds because
  // `_paginate_skills` is awaited below, before the frame ends.
  std::function<Task<Json>(std::string)> fetch_next_page =
      [this, &skill_id](std::string page_token) -> Task<Json> {
    Json page;
    AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
      page = co_await qorv_clients::anthropic::skill_versions_list(client, skill_id, page_token);
    };
    co_await _skill_ops._with_client(std::move(block));
    co_return page;
  };
  // The type is copied into the parser, so the closure stays valid wherever it is moved.
  const std::string skill_type = skill_info.skill_type;
  std::function<Skill(const Json&)> parse_version = [skill_type](const Json& version_data) {
    return skill_operations::AnthropicSkillOperations::_parse_skill_version(version_data,
                                                                            skill_type);
  };
  Json first;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    // The first page has no token yet, hence `std::nullopt`; later pages pass the token they are
    // given through `fetch_next_page`.
    first = co_await qorv_clients::anthropic::skill_versions_list(client, skill_id, std::nullopt);
  };
  co_await _skill_ops._with_client(std::move(block));
  // `{count}` is literal text here, since the total is unknown while only the first page has been
  // fetched.
  std::string log_message = "Found {count} versions for skill " + quoted_id(skill_id) + ".";
  co_return co_await _skill_ops._paginate_skills(std::move(first), std::move(parse_version),
                                                 std::move(fetch_next_page),
                                                 std::move(log_message));
}

Task<Skill> AnthropicVersionOperations::_create(std::string skill_id,
                                                qorv_inference::schema::AttachmentPtr file,
                                                Json options) {
  // The skill lookup and the packaging both run before the upload, so a failure in either leaves
  // no new version behind.
  const Skill skill_info = co_await _skill_ops._retrieve_skill_info(skill_id);
  const std::vector<SkillUploadFile> files =
      _skill_ops._format_skill_file(skill_operations::attachment_of(file));
  if (options.is_null()) options = Json::object();
  Json record;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    record = co_await qorv_clients::anthropic::skill_versions_create(client, skill_id,
                                                                     client_files(files), options);
  };
  co_await _skill_ops._with_client(std::move(block));
  const Skill created = skill_operations::AnthropicSkillOperations::_parse_skill_version(
      record, skill_info.skill_type);
  // A record parsed without a version is logged with an empty id instead of throwing after the
  // upload has succeeded.
  _invoker._logger().info("Created new version " + quoted_id(created.version.value_or("")) +
                          " for skill " + quoted_id(skill_id) + ".");
  co_return created;
}

Task<Skill> AnthropicVersionOperations::_retrieve(std::string skill_id, std::string version) {
  Json record;
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    // The client takes the version before the skill id, the reverse of this method's order. Both
    // are strings, so a swap would still compile.
    record = co_await qorv_clients::anthropic::skill_versions_retrieve(client, version, skill_id);
  };
  co_await _skill_ops._with_client(std::move(block));
  // The version is fetched before the skill, so a failed fetch ends the call without the second
  // lookup.
  const Skill skill_info = co_await _skill_ops._retrieve_skill_info(skill_id);
  co_return skill_operations::AnthropicSkillOperations::_parse_skill_version(record,
                                                                             skill_info.skill_type);
}

Task<void> AnthropicVersionOperations::_delete(std::string skill_id, std::string version) {
  AnthropicClientBlock block = [&](qorv_clients::anthropic::Client& client) -> Task<void> {
    (void)co_await qorv_clients::anthropic::skill_versions_delete(client, version, skill_id);
  };
  co_await _skill_ops._with_client(std::move(block));
  // Reached only when the delete request did not throw, so the log reports completed deletions.
  _invoker._logger().info("Deleted version " + quoted_id(version) + " of skill " +
                          quoted_id(skill_id) + ".");
}

}  // namespace qorv_inference::lm_invoker::operations::skill_operations::version_operations
