// AnthropicVersionOperations: `invoker.skill().version()` of the Anthropic invoker, the
// versions of one stored skill over the Skills beta API. Every version comes back as a Skill
// carrying its skill's id and type; every failure as SkillOperationError.
//
//   #include "qorv_inference/lm_invoker/anthropic_lm_invoker.hpp"
//   #include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"
//   namespace qs = qorv_inference::schema;
//   qorv_inference::lm_invoker::AnthropicLMInvoker& invoker = anthropic_invoker;
//   auto& versions = invoker.skill().version();
//   std::vector<qs::Skill> all = co_await versions.list("skill_01");
//   qs::Skill v = co_await versions.retrieve("skill_01", "1759178010641129");
//   co_await versions.delete_("skill_01", v.version.value());
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/lm_invoker/operations/anthropic_operations_host.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/version_operations/version_operations.hpp"

namespace qorv_clients::anthropic {
class Client;
struct SkillFile;
}  // namespace qorv_clients::anthropic

namespace qorv_inference::lm_invoker::operations::skill_operations {
class AnthropicSkillOperations;
}  // namespace qorv_inference::lm_invoker::operations::skill_operations

namespace qorv_inference::lm_invoker::operations::skill_operations::version_operations {

using operations::AnthropicClientBlock;
// One client scope of the owning invoker: `block` runs with the client of this call alone.
using AnthropicClientScope = std::function<qorv_core::Task<void>(AnthropicClientBlock)>;

// One upload file: its name and its bytes.
using SkillUploadFile = std::pair<std::string, std::string>;
// The upload list as the client takes it; each file's type follows from its name.
std::vector<qorv_clients::anthropic::SkillFile> client_files(
    const std::vector<SkillUploadFile>& files);

class AnthropicVersionOperations : public VersionOperations {
 public:
  // `skill_ops` gives the client scope, the skill lookup, the parsing, the pagination and the
  // packaging; both outlive this namespace.
  AnthropicVersionOperations(OperationsInvoker& invoker,
                             skill_operations::AnthropicSkillOperations& skill_ops);

  // Every version of the skill, over every page; each carries the skill's own type.
  qorv_core::Task<std::vector<qorv_inference::schema::Skill>> _list(std::string skill_id) override;
  // `options` go to the provider beside "files", unchanged.
  qorv_core::Task<qorv_inference::schema::Skill> _create(std::string skill_id,
                                                         qorv_inference::schema::AttachmentPtr file,
                                                         qorv_core::Json options) override;
  qorv_core::Task<qorv_inference::schema::Skill> _retrieve(std::string skill_id,
                                                           std::string version) override;
  qorv_core::Task<void> _delete(std::string skill_id, std::string version) override;

  const MethodSet& _supported_methods() const override;
  std::string class_name() const override { return "AnthropicVersionOperations"; }

 private:
  skill_operations::AnthropicSkillOperations& _skill_ops;
};

}  // namespace qorv_inference::lm_invoker::operations::skill_operations::version_operations
