// URLAttachment: a file that stays at a URL; only its MIME type is learned, by a HEAD
// request and, when that names no type, a GET for the first byte.
//
//   using qorv_inference::schema::attachment::URLAttachment;
//   qorv_core::Json fields = {{"url", "https://cdn.example.com/cat.jpg"}};
//   URLAttachment pic(fields);  // probes (blocking)
//   URLAttachment clip = co_await URLAttachment::aio().create("https://cdn.example.com/a.mp4");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qorv_inference/schema/attachment/async_namespace.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/url_fetch.hpp"

namespace qorv_inference::schema::attachment {

class URLAttachment : public Attachment {
 public:
  // From a mapping: a URL is checked with is_valid_url; a missing MIME type is probed
  // (blocking, at most two requests of 5 seconds), a missing extension derived from it.
  explicit URLAttachment(const qorv_core::Json& fields, const UrlFetchOptions& options = {});

  AttachmentKind kind() const override { return AttachmentKind::URL; }
  std::string repr() const override;
  // Without data and filename.
  qorv_core::Json to_json() const override;

  static std::string _parse_content_type(std::optional<std::string_view> content_type);
  // HEAD, then a ranged GET when HEAD gave no type. Throws RuntimeError when both failed.
  static std::string _detect_mime_type(std::string_view url, const UrlFetchOptions& options = {});
  // (lower-case Content-Type, success); never throws.
  static std::pair<std::string, bool> _fetch_content_type(std::string_view url, bool head = true,
                                                          const UrlFetchOptions& options = {});

  // The factories of Attachment, building URL attachments.
  static URLAttachment from_bytes(std::string bytes, std::optional<std::string> filename = {},
                                  std::optional<qorv_core::Json> metadata = {});
  static URLAttachment from_base64(std::string_view base64_data,
                                   std::optional<std::string> filename = {},
                                   std::optional<qorv_core::Json> metadata = {});
  static URLAttachment from_data_url(std::string_view data_url,
                                     std::optional<std::string> filename = {},
                                     std::optional<qorv_core::Json> metadata = {});
  static URLAttachment from_path(std::string_view path, std::optional<std::string> filename = {},
                                 std::optional<qorv_core::Json> metadata = {});
  static URLAttachmentAIO<URLAttachment> aio() { return {}; }

 protected:
  URLAttachment() = default;
  friend class Attachment;
  template <typename T>
  friend class AttachmentAIO;
};

inline void to_json(qorv_core::Json& j, const URLAttachment& a) {
  j = a.to_json();
}

}  // namespace qorv_inference::schema::attachment
