#include "qorv_clients/openai/files.hpp"

#include <set>

#include "qorv_clients/openai/client.hpp"
#include "qorv_clients/openai/ops_detail.hpp"

namespace qorv_clients::openai {

using qorv_core::Json;
using qorv_core::Task;

namespace detail {

std::string path_segment(std::string_view id) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    // "." and ".." alone would still walk the path.
    if (unreserved && !(c == '.' && (id == "." || id == ".."))) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

}  // namespace detail

namespace {

std::string file_path(std::string_view file_id) {
  return "/files/" + detail::path_segment(file_id);
}

}  // namespace

Task<Json> files_create(Client& client, FileUpload upload) {
  qorv_support::http::MultipartForm form;
  form.add_field("purpose", std::move(upload.purpose));
  form.add_file("file", std::move(upload.filename), std::move(upload.content_type),
                std::move(upload.data));
  Json file = co_await client.upload_multipart("/files", std::move(form));
  co_return file;
}

Task<std::vector<Json>> files_list(Client& client) {
  std::vector<Json> files;
  std::optional<std::string> after;
  std::set<std::string, std::less<>> cursors;
  for (;;) {
    Query query;
    if (after) query.emplace_back("after", *after);
    CursorPage page = co_await client.list_page("/files", std::move(query));
    for (Json& file : page.data) files.push_back(std::move(file));
    if (!page.has_more || page.data.empty() || !page.last_id) break;
    if (!cursors.insert(*page.last_id).second) {
      ProviderError error("openai.APIError", "The file listing returned cursor '" + *page.last_id +
                                                 "' a second time.");
      throw error;
    }
    after = page.last_id;
  }
  co_return files;
}

Task<Json> files_retrieve(Client& client, std::string file_id) {
  Json file = co_await client.request_json("GET", file_path(file_id));
  co_return file;
}

Task<std::string> files_content(Client& client, std::string file_id) {
  std::string content = co_await client.download(file_path(file_id) + "/content");
  co_return content;
}

Task<Json> files_delete(Client& client, std::string file_id) {
  Json answer = co_await client.request_json("DELETE", file_path(file_id));
  co_return answer;
}

}  // namespace qorv_clients::openai
