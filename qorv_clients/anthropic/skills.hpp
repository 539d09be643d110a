// Anthropic Skills API calls: skills and their versions, created by a multipart upload of
// the skill's files (each part "files[]" with its name and bytes), listed one page at a time
// (`page` cursor; the page's "data", "has_more", "next_page"), retrieved and deleted. JSON
// in, JSON out, no retries; failures are the client's ProviderError.
//
//   std::vector<qorv_clients::anthropic::SkillFile> files = {{"report.zip", zip_bytes}};
//   qorv_core::Json options = {{"display_title", "Report"}};
//   qorv_core::Json skill =
//       co_await qorv_clients::anthropic::skills_create(client, files, options);
//   qorv_core::Json page = co_await qorv_clients::anthropic::skills_list(client);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv_clients/anthropic/client.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::anthropic {

// One file of a skill upload: its name (a path inside the skill, or an archive's name) and
// its bytes.
struct SkillFile {
  std::string name{};
  std::string data{};
  // Absent: from the name's extension (".zip" application/zip, ".md" text/markdown), else
  // application/octet-stream.
  std::optional<std::string> content_type{};
};

// POST /v1/skills. `options` holds further form fields (e.g. "display_title") and the
// per-call keywords of take_call_options; a field named "files" collides with the upload
// list and is qorv_core::ValueError, nothing sent. Text fields are sent as they are, other
// JSON values as their JSON text.
qorv_core::Task<qorv_core::Json> skills_create(Client& client, std::vector<SkillFile> files,
                                               qorv_core::Json options);
inline qorv_core::Task<qorv_core::Json> skills_create(Client& client,
                                                      std::vector<SkillFile> files) {
  return skills_create(client, std::move(files), qorv_core::empty_json_object());
}
// GET /v1/skills: one page; `page` the previous page's `next_page` for a later one.
qorv_core::Task<qorv_core::Json> skills_list(Client& client, std::optional<std::string> page,
                                             CallOptions call);
inline qorv_core::Task<qorv_core::Json> skills_list(Client& client) {
  return skills_list(client, std::nullopt, CallOptions{});
}
inline qorv_core::Task<qorv_core::Json> skills_list(Client& client,
                                                    std::optional<std::string> page) {
  return skills_list(client, std::move(page), CallOptions{});
}
// GET /v1/skills/{id}
qorv_core::Task<qorv_core::Json> skills_retrieve(Client& client, std::string skill_id,
                                                 CallOptions call);
inline qorv_core::Task<qorv_core::Json> skills_retrieve(Client& client, std::string skill_id) {
  return skills_retrieve(client, std::move(skill_id), CallOptions{});
}
// DELETE /v1/skills/{id}
qorv_core::Task<qorv_core::Json> skills_delete(Client& client, std::string skill_id,
                                               CallOptions call);
inline qorv_core::Task<qorv_core::Json> skills_delete(Client& client, std::string skill_id) {
  return skills_delete(client, std::move(skill_id), CallOptions{});
}

// POST /v1/skills/{id}/versions; `options` as for skills_create.
qorv_core::Task<qorv_core::Json> skill_versions_create(Client& client, std::string skill_id,
                                                       std::vector<SkillFile> files,
                                                       qorv_core::Json options);
inline qorv_core::Task<qorv_core::Json> skill_versions_create(Client& client, std::string skill_id,
                                                              std::vector<SkillFile> files) {
  return skill_versions_create(client, std::move(skill_id), std::move(files),
                               qorv_core::empty_json_object());
}
// GET /v1/skills/{id}/versions: one page; `page` as for skills_list.
qorv_core::Task<qorv_core::Json> skill_versions_list(Client& client, std::string skill_id,
                                                     std::optional<std::string> page,
                                                     CallOptions call);
inline qorv_core::Task<qorv_core::Json> skill_versions_list(Client& client, std::string skill_id) {
  return skill_versions_list(client, std::move(skill_id), std::nullopt, CallOptions{});
}
inline qorv_core::Task<qorv_core::Json> skill_versions_list(Client& client, std::string skill_id,
                                                            std::optional<std::string> page) {
  return skill_versions_list(client, std::move(skill_id), std::move(page), CallOptions{});
}
// GET /v1/skills/{skill_id}/versions/{version}
qorv_core::Task<qorv_core::Json> skill_versions_retrieve(Client& client, std::string version,
                                                         std::string skill_id, CallOptions call);
inline qorv_core::Task<qorv_core::Json> skill_versions_retrieve(Client& client, std::string version,
                                                                std::string skill_id) {
  return skill_versions_retrieve(client, std::move(version), std::move(skill_id), CallOptions{});
}
// DELETE /v1/skills/{skill_id}/versions/{version}
qorv_core::Task<qorv_core::Json> skill_versions_delete(Client& client, std::string version,
                                                       std::string skill_id, CallOptions call);
inline qorv_core::Task<qorv_core::Json> skill_versions_delete(Client& client, std::string version,
                                                              std::string skill_id) {
  return skill_versions_delete(client, std::move(version), std::move(skill_id), CallOptions{});
}

}  // namespace qorv_clients::anthropic
