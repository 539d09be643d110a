#include "qorv_clients/anthropic/files.hpp"

#include "qorv_support/http/multipart.hpp"

namespace qorv_clients::anthropic {

using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr std::string_view FILES = "/v1/files";

}  // namespace

Task<Json> files_upload(Client& client, FileUpload upload, CallOptions call) {
  qorv_support::http::MultipartForm form;
  form.add_file("file", std::move(upload.filename), std::move(upload.content_type),
                std::move(upload.data));
  rest::RequestOptions options = request_options(call);
  options.query = std::move(call.extra_query);
  Json file = co_await client.upload_multipart(std::string(FILES), std::move(form),
                                               std::move(options));
  co_return file;
}

Task<std::vector<Json>> files_list(Client& client, CallOptions call) {
  // A cursor is the query pair that fetches the next page, written as "name=value".
  auto fetch = [&client, &call](std::optional<std::string> cursor) -> Task<rest::PageStep> {
    CallOptions page_call = call;
    if (cursor) {
      const auto eq = cursor->find('=');
      page_call.extra_query.emplace_back(cursor->substr(0, eq), cursor->substr(eq + 1));
    }
    Json body = co_await client.call_json("GET", std::string(FILES), std::nullopt,
                                          std::move(page_call));
    std::optional<std::string> next_page;
    if (body.is_object()) {
      if (auto it = body.find("next_page"); it != body.end() && it->is_string()) {
        next_page = it->get<std::string>();
      }
    }
    rest::CursorPage page = rest::cursor_page(std::move(body));
    rest::PageStep step{.items = std::move(page.data)};
    if (next_page && !next_page->empty()) {
      step.next = "page=" + *next_page;
    } else if (page.has_more && page.last_id && !page.last_id->empty()) {
      step.next = "after_id=" + *page.last_id;
    }
    co_return step;
  };
  auto repeated = [](const std::string& cursor) {
    return ProviderError("anthropic.APIError",
                         "The file listing returned the cursor " + cursor +
                             " twice; it does not advance.");
  };
  std::vector<Json> files = co_await rest::collect_pages(fetch, repeated);
  co_return files;
}

Task<Json> files_retrieve_metadata(Client& client, std::string file_id, CallOptions call) {
  Json file = co_await client.call_json("GET", rest::resource_path(FILES, file_id), std::nullopt,
                                        std::move(call));
  co_return file;
}

Task<std::string> files_download(Client& client, std::string file_id, CallOptions call) {
  rest::RequestOptions options = request_options(call);
  std::string path = rest::resource_path(FILES, file_id) + "/content";
  std::string bytes = co_await client.download(std::move(path), std::move(call.extra_query),
                                               std::move(options));
  co_return bytes;
}

Task<Json> files_delete(Client& client, std::string file_id, CallOptions call) {
  Json answer = co_await client.call_json("DELETE", rest::resource_path(FILES, file_id),
                                          std::nullopt, std::move(call));
  co_return answer;
}

}  // namespace qorv_clients::anthropic
