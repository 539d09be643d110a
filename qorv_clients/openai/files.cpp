#include "qorv_clients/openai/files.hpp"

#include "qorv_clients/openai/client.hpp"

namespace qorv_clients::openai {

using qorv_core::Json;
using qorv_core::Task;

Task<Json> files_create(Client& client, FileUpload upload) {
  qorv_support::http::MultipartForm form;
  form.add_field("purpose", std::move(upload.purpose));
  form.add_file("file", std::move(upload.filename), std::move(upload.content_type),
                std::move(upload.data));
  Json file = co_await client.upload_multipart("/files", std::move(form));
  co_return file;
}

Task<std::vector<Json>> files_list(Client& client) {
  std::function<Task<rest::PageStep>(std::optional<std::string>)> fetch =
      [&client](std::optional<std::string> after) -> Task<rest::PageStep> {
    Query query;
    if (after) query.emplace_back("after", *after);
    CursorPage page = co_await client.list_page("/files", std::move(query));
    rest::PageStep step;
    if (page.has_more && !page.data.empty()) step.next = page.last_id;
    step.items = std::move(page.data);
    co_return step;
  };
  std::function<ProviderError(const std::string&)> repeated = [](const std::string& cursor) {
    return ProviderError("openai.APIError",
                         "The file listing returned cursor '" + cursor + "' a second time.");
  };
  std::vector<Json> files = co_await rest::collect_pages(fetch, repeated);
  co_return files;
}

Task<Json> files_retrieve(Client& client, std::string file_id) {
  Json file = co_await client.request_json("GET", rest::resource_path("/files", file_id));
  co_return file;
}

Task<std::string> files_content(Client& client, std::string file_id) {
  std::string content = co_await client.download(rest::resource_path("/files", file_id) + "/content");
  co_return content;
}

Task<Json> files_delete(Client& client, std::string file_id) {
  Json answer = co_await client.request_json("DELETE", rest::resource_path("/files", file_id));
  co_return answer;
}

}  // namespace qorv_clients::openai
