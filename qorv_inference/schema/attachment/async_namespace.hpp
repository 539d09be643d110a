// Asynchronous loaders of the attachment records, reached through `aio()` of the record
// class; each builds records of the class it was reached through.
//
//   #include "qorv_inference/schema/attachment/url_attachment.hpp"
//   namespace schema = qorv_inference::schema;
//   namespace attachment = schema::attachment;
//   attachment::Attachment a = co_await attachment::Attachment::aio().from_url("https://cdn.example.com/r.pdf");
//   attachment::URLAttachment u = co_await attachment::URLAttachment::aio().create("https://cdn.example.com/a.mp4");
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "qorv_core/dependent_type.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/worker_pool.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/url_fetch.hpp"

namespace qorv_inference::schema::attachment {

namespace detail {
// The coroutines' metadata parameter, of a type dependent on the record: with a plain
// optional<Json>, its copy into the frame was built in every including unit.
template <typename T>
using HeldMetadata = qorv_core::dependent_t<T, std::optional<qorv_core::Json>>;
}  // namespace detail

template <typename T>
class AttachmentAIO {
 public:
  // One GET with redirects followed (each hop checked); a final status outside 2xx
  // raises HTTPStatusError. `url` on the record is the requested URL.
  qorv_core::Task<T> from_url(std::string url, std::optional<std::string> filename,
                              detail::HeldMetadata<T> metadata, UrlFetchOptions options) const {
    detail::FetchRequest request{.method = HTTPConfig::METHOD_GET, .url = url};
    request.follow_redirects = true;
    detail::FetchResult result = co_await detail::async_fetch(request, options);
    detail::raise_for_status(result, url);
    if (!filename || filename->empty()) filename = T::_parse_filename(url);
    T out = T::from_bytes(std::move(result.body), std::move(filename), std::move(metadata));
    out.url = url;
    co_return out;
  }
  qorv_core::Task<T> from_url(std::string url) const {
    return from_url(std::move(url), std::nullopt, std::nullopt, UrlFetchOptions{});
  }
  qorv_core::Task<T> from_url(std::string url, std::optional<std::string> filename) const {
    return from_url(std::move(url), std::move(filename), std::nullopt, UrlFetchOptions{});
  }
  qorv_core::Task<T> from_url(std::string url, std::optional<std::string> filename,
                              std::optional<qorv_core::Json> metadata) const {
    return from_url(std::move(url), std::move(filename), std::move(metadata), UrlFetchOptions{});
  }

  // Reads the file on the worker pool, never on the event loop.
  qorv_core::Task<T> from_path(std::string path, std::optional<std::string> filename,
                               detail::HeldMetadata<T> metadata) const {
    auto read = qorv_core::asyncify([](std::string p) { return detail::read_file(p); });
    std::string bytes = co_await read(path);
    if (!filename || filename->empty()) filename = T::_parse_filename(path);
    co_return T::from_bytes(std::move(bytes), std::move(filename), std::move(metadata));
  }
  qorv_core::Task<T> from_path(std::string path) const {
    return from_path(std::move(path), std::nullopt, std::nullopt);
  }
  qorv_core::Task<T> from_path(std::string path, std::optional<std::string> filename) const {
    return from_path(std::move(path), std::move(filename), std::nullopt);
  }
};

template <typename T>
class URLAttachmentAIO : public AttachmentAIO<T> {
 public:
  // Checks the URL first; probes the MIME type on the worker pool unless it is given.
  qorv_core::Task<T> create(std::string url, std::optional<std::string> filename,
                            std::optional<std::string> mime_type,
                            std::optional<std::string> extension, detail::HeldMetadata<T> metadata,
                            UrlFetchOptions options) const {
    if (!detail::url_allowed(options, url)) {
      throw qorv_core::ValueError("Invalid or unsafe URL: " + redact_url(url));
    }
    std::string mime;
    if (mime_type && !mime_type->empty()) {
      mime = *mime_type;
    } else {
      auto probe = qorv_core::asyncify(
          [](std::string u, UrlFetchOptions o) { return T::_detect_mime_type(u, o); });
      mime = co_await probe(url, options);
    }
    // Of a type dependent on T: the assignments, resolved here, built Json's text and string
    // constructors in every including unit.
    qorv_core::dependent_t<T, qorv_core::Json> fields = qorv_core::empty_json_object();
    fields["url"] = url;
    fields["mime_type"] = mime;
    fields["filename"] = filename.value_or("");
    fields["metadata"] = detail::metadata_or_empty(metadata);
    fields["extension"] = extension.value_or("");
    co_return T(fields, options);
  }
  qorv_core::Task<T> create(std::string url) const {
    return create(std::move(url), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  UrlFetchOptions{});
  }
  qorv_core::Task<T> create(std::string url, std::optional<std::string> filename) const {
    return create(std::move(url), std::move(filename), std::nullopt, std::nullopt, std::nullopt,
                  UrlFetchOptions{});
  }
  qorv_core::Task<T> create(std::string url, std::optional<std::string> filename,
                            std::optional<std::string> mime_type) const {
    return create(std::move(url), std::move(filename), std::move(mime_type), std::nullopt,
                  std::nullopt, UrlFetchOptions{});
  }
  qorv_core::Task<T> create(std::string url, std::optional<std::string> filename,
                            std::optional<std::string> mime_type,
                            std::optional<std::string> extension) const {
    return create(std::move(url), std::move(filename), std::move(mime_type), std::move(extension),
                  std::nullopt, UrlFetchOptions{});
  }
  qorv_core::Task<T> create(std::string url, std::optional<std::string> filename,
                            std::optional<std::string> mime_type,
                            std::optional<std::string> extension,
                            std::optional<qorv_core::Json> metadata) const {
    return create(std::move(url), std::move(filename), std::move(mime_type), std::move(extension),
                  std::move(metadata), UrlFetchOptions{});
  }
};

inline AttachmentAIO<Attachment> Attachment::aio() {
  return {};
}

}  // namespace qorv_inference::schema::attachment
