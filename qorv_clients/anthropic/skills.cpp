#include "qorv_clients/anthropic/skills.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_support/http/multipart.hpp"

namespace qorv_clients::anthropic {

using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr std::string_view SKILLS = "/v1/skills";

std::string content_type_of(const SkillFile& file) {
  if (file.content_type) return *file.content_type;
  if (file.name.ends_with(".zip")) return "application/zip";
  if (file.name.ends_with(".md")) return "text/markdown";
  return "application/octet-stream";
}

Task<Json> upload(Client& client, std::string path, std::vector<SkillFile> files, Json options) {
  if (options.is_null()) options = Json::object();
  if (!options.is_object()) {
    throw qorv_core::ValueError("The skill upload options must be a mapping.");
  }
  if (options.contains("files")) {
    throw qorv_core::ValueError(
        "The `files` option collides with the skill's upload list; give the files once.");
  }
  CallOptions call = take_call_options(options);
  if (call.extra_body.is_object()) {
    for (const auto& [key, value] : call.extra_body.items()) options[key] = value;
  }
  qorv_support::http::MultipartForm form;
  for (const auto& [name, value] : options.items()) {
    if (value.is_null()) continue;
    form.add_field(name, value.is_string() ? value.get<std::string>() : value.dump());
  }
  for (SkillFile& file : files) {
    std::string type = content_type_of(file);
    form.add_file("files[]", std::move(file.name), std::move(type), std::move(file.data));
  }
  rest::RequestOptions request_opts = request_options(call);
  request_opts.query = std::move(call.extra_query);
  Json answer =
      co_await client.upload_multipart(std::move(path), std::move(form), std::move(request_opts));
  co_return answer;
}

std::string versions_path(const std::string& skill_id) {
  return rest::resource_path(SKILLS, skill_id) + "/versions";
}

}  // namespace

Task<Json> skills_create(Client& client, std::vector<SkillFile> files, Json options) {
  Json skill = co_await upload(client, std::string(SKILLS), std::move(files), std::move(options));
  co_return skill;
}

Task<Json> skills_list(Client& client, std::optional<std::string> page, CallOptions call) {
  if (page) call.extra_query.emplace_back("page", *page);
  Json body = co_await client.call_json("GET", std::string(SKILLS), std::nullopt, std::move(call));
  co_return body;
}

Task<Json> skills_retrieve(Client& client, std::string skill_id, CallOptions call) {
  Json skill = co_await client.call_json("GET", rest::resource_path(SKILLS, skill_id),
                                         std::nullopt, std::move(call));
  co_return skill;
}

Task<Json> skills_delete(Client& client, std::string skill_id, CallOptions call) {
  Json answer = co_await client.call_json("DELETE", rest::resource_path(SKILLS, skill_id),
                                          std::nullopt, std::move(call));
  co_return answer;
}

Task<Json> skill_versions_create(Client& client, std::string skill_id,
                                 std::vector<SkillFile> files, Json options) {
  Json version = co_await upload(client, versions_path(skill_id), std::move(files),
                                 std::move(options));
  co_return version;
}

Task<Json> skill_versions_list(Client& client, std::string skill_id,
                               std::optional<std::string> page, CallOptions call) {
  if (page) call.extra_query.emplace_back("page", *page);
  Json body = co_await client.call_json("GET", versions_path(skill_id), std::nullopt,
                                        std::move(call));
  co_return body;
}

Task<Json> skill_versions_retrieve(Client& client, std::string version, std::string skill_id,
                                   CallOptions call) {
  Json answer = co_await client.call_json(
      "GET", rest::resource_path(versions_path(skill_id), version), std::nullopt, std::move(call));
  co_return answer;
}

Task<Json> skill_versions_delete(Client& client, std::string version, std::string skill_id,
                                 CallOptions call) {
  Json answer = co_await client.call_json(
      "DELETE", rest::resource_path(versions_path(skill_id), version), std::nullopt,
      std::move(call));
  co_return answer;
}

}  // namespace qorv_clients::anthropic
