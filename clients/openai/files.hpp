// OpenAI Files API calls: upload (multipart/form-data), list (every page), retrieve,
// content download and delete. JSON in, JSON out, no retries; failures are the client's
// ProviderError.
//
//   clients::openai::FileUpload upload{.filename = "notes.pdf", .data = bytes,
//                                      .content_type = "application/pdf",
//                                      .purpose = "user_data"};
//   Json file = co_await clients::openai::files_create(client, std::move(upload));
//   std::vector<Json> all = co_await clients::openai::files_list(client);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace clients::openai {

class Client;

struct FileUpload {
  std::string filename{};
  std::string data{};
  // Absent: application/octet-stream.
  std::optional<std::string> content_type{};
  // "user_data", "batch", "assistants", ...
  std::string purpose{};
};

// One page of a cursor listing ("data", "has_more", "last_id").
struct ListPageQuery {
  std::optional<std::string> after{};
  std::optional<std::int64_t> limit{};
};

// Follows a cursor listing from one page to the next: feed each page, ask for the next
// cursor. Sans-I/O, so the stopping rules are tested without a server.
class CursorPager {
 public:
  // Appends the page's "data"; ProviderError-free: a malformed page is a RuntimeError.
  void feed(const qorv_core::Json& page);
  // The cursor of the next request; none once the listing has ended.
  const std::optional<std::string>& next_after() const noexcept { return next_; }
  bool done() const noexcept { return done_; }
  std::vector<qorv_core::Json> take() { return std::move(items_); }

 private:
  std::vector<qorv_core::Json> items_{};
  std::optional<std::string> next_{};
  bool done_ = false;
};

// POST /files: the file part carries the file name and content type as given.
qorv_core::Task<qorv_core::Json> files_create(Client& client, FileUpload upload);
// GET /files, one page.
qorv_core::Task<qorv_core::Json> files_list_page(Client& client, ListPageQuery query = {});
// GET /files, following `after` while the provider says it has more.
qorv_core::Task<std::vector<qorv_core::Json>> files_list(Client& client);
// GET /files/{id}
qorv_core::Task<qorv_core::Json> files_retrieve(Client& client, std::string file_id);
// GET /files/{id}/content: the raw bytes.
qorv_core::Task<std::string> files_content(Client& client, std::string file_id);
// DELETE /files/{id}: the provider's answer ({"id", "object", "deleted"}).
qorv_core::Task<qorv_core::Json> files_delete(Client& client, std::string file_id);

}  // namespace clients::openai
