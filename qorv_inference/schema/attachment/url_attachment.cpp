/*
 * Describes a file by its URL and learns its MIME type from response headers, without downloading
 * the content. The mapping constructor checks the URL, fills in a missing type through
 * _detect_mime_type and a missing extension through the registry, and only then reads the common
 * fields and validates. _detect_mime_type combines up to two _fetch_content_type probes, which
 * report failure by a flag instead of throwing. The from_* factories make no request and converge
 * on from_bytes.
 */
#include "qorv_inference/schema/attachment/url_attachment.hpp"

#include <algorithm>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"  // completes Value for the get_value_repr overloads
#include "qorv_core/logging.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/url.hpp"
#include "qorv_core/value_repr.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_inference/schema/attachment/mime_detection.hpp"

namespace qorv_inference::schema::attachment {
namespace {

using qorv_core::Json;

// Created on first use, so no logger is requested during static initialisation.
const qorv_core::Logger& url_logger() {
  static const qorv_core::Logger log =
      qorv_core::LoggerManager().get_logger("qorv_inference.schema.attachment.url_attachment");
  return log;
}

// Absent, null and "" all count as missing and will be filled in. A value of another type, such as
// a number, does not, so it is kept for the later field checks.
bool missing_text(const Json& fields, std::string_view key) {
  auto it = fields.find(std::string(key));
  return it == fields.end() || it->is_null() ||
         (it->is_string() && it->get_ref<const std::string&>().empty());
}

std::string trim(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

URLAttachment::URLAttachment(const Json& input, const UrlFetchOptions& options) {
  if (!input.is_object()) {
    throw qorv_core::TypeError("URLAttachment must be built from a mapping, got " +
                               qorv_core::py_repr(input));
  }
  Json fields = input;
  if (!fields.contains(Key::METADATA)) fields[std::string(Key::METADATA)] = Json::object();
  if (fields.contains(Key::URL)) {
    const Json& url_value = fields[std::string(Key::URL)];
    if (!url_value.is_string()) {
      throw qorv_core::ValueError("URLAttachment.url: Input should be a valid string, got " +
                                  qorv_core::py_repr(url_value));
    }
    // An owned copy, independent of the entries added to `fields` below.
    const std::string url = url_value.get<std::string>();
    // The check must come before the probe, otherwise a refused address would already have been
    // handed to the fetch code.
    if (!detail::url_allowed(options, url)) {
      throw qorv_core::ValueError("Invalid or unsafe URL: " + redact_url(url));
    }
    if (missing_text(fields, Key::MIME_TYPE)) {
      fields[std::string(Key::MIME_TYPE)] = _detect_mime_type(url, options);
    }
    // Runs after the MIME type is settled, since the extension derives from it. A type without a
    // registry entry gives "", which still satisfies the presence check below.
    if (missing_text(fields, Key::EXTENSION)) {
      const Json& mime = fields[std::string(Key::MIME_TYPE)];
      fields[std::string(Key::EXTENSION)] =
          mime.is_string() ? detail::guess_extension(mime.get<std::string>()).value_or("")
                           : std::string();
    }
  }
  // Matters chiefly for input without a URL: nothing was probed, so the mapping itself must hold
  // both keys. Only presence is tested here, not the value.
  for (const auto key : {Key::MIME_TYPE, Key::EXTENSION}) {
    if (!fields.contains(key)) {
      throw qorv_core::ValueError("URLAttachment." + std::string(key) + ": Field required");
    }
  }
  read_common_fields(fields, false);
  validate();
}

// "text/html; charset=utf-8" gives "text/html". Without a separator, find returns npos and the
// whole text is kept; an absent or blank value, or one such as ";charset=utf-8", gives the default
// type.
std::string URLAttachment::_parse_content_type(std::optional<std::string_view> content_type) {
  const std::string_view text = content_type.value_or("");
  const std::string media = trim(text.substr(0, text.find(CONTENT_TYPE_PARAM_SEPARATOR)));
  return media.empty() ? std::string(DEFAULT_MIME_TYPE) : media;
}

std::pair<std::string, bool> URLAttachment::_fetch_content_type(std::string_view url, bool head,
                                                                const UrlFetchOptions& options) {
  const std::string_view method = head ? HTTPConfig::METHOD_HEAD : HTTPConfig::METHOD_GET;
  try {
    detail::FetchRequest request{.method = method, .url = url};
    // Only the GET follows redirects. A HEAD answered with 302 is therefore judged by the redirect
    // response itself, which counts as a success below.
    if (!head) {
      for (const auto& [name, value] : GET_REQUEST_HEADERS) {
        request.headers.emplace_back(std::string(name), std::string(value));
      }
      request.follow_redirects = true;
    }
    // The body is never needed: HEAD has none and the GET asks for one byte.
    request.read_body = false;
    const detail::FetchResult result = detail::blocking_fetch(request, options);
    // Thrown to reach the handler below, so an HTTP error status and a transport failure are
    // logged and reported alike.
    if (result.status >= 400 && result.status <= 599) {
      throw qorv_core::RuntimeError("HTTP status " + std::to_string(result.status));
    }
    std::string type = result.content_type;
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return {type, true};
  } catch (const std::exception& e) {
    url_logger().warning(std::string(method) + " request failed for URL: " + redact_url(url) +
                     ". Error: " + e.what());
    // The flag separates this from a successful response that merely had no Content-Type, which
    // returns "" with true.
    return {"", false};
  }
}

// HEAD answered with 405 and GET with "image/png" gives "image/png". If HEAD succeeds without a
// type and GET then fails, one success is enough: nothing is thrown and the default type results.
std::string URLAttachment::_detect_mime_type(std::string_view url, const UrlFetchOptions& options) {
  const auto [head_type, head_ok] = _fetch_content_type(url, true, options);
  std::string get_type;
  bool get_ok = false;
  if (head_type.empty()) std::tie(get_type, get_ok) = _fetch_content_type(url, false, options);
  if (!head_ok && !get_ok) {
    throw qorv_core::RuntimeError("Failed to detect MIME type for URL: " + redact_url(url) +
                                  ". Both HEAD and GET requests failed.");
  }
  const std::string mime = _parse_content_type(head_type.empty() ? get_type : head_type);
  // Also reached when the server itself sent application/octet-stream. It is logged as an error,
  // but the type is still returned.
  if (mime == DEFAULT_MIME_TYPE) {
    url_logger().error("Invalid MIME type detected for URL: " + redact_url(url) +
                   ". Using default MIME type: " + std::string(DEFAULT_MIME_TYPE));
  }
  return mime;
}

std::string URLAttachment::repr() const {
  return "URLAttachment(url=" + detail::url_repr(url) +
         ", mime_type=" + qorv_core::py_repr(mime_type) +
         ", metadata=" + qorv_core::py_repr(qorv_core::get_value_repr(metadata)) + ")";
}

Json URLAttachment::to_json() const {
  Json j = Json::object();
  j["mime_type"] = mime_type;
  j["extension"] = extension;
  write_common_fields(j);
  return j;
}

URLAttachment URLAttachment::from_bytes(std::string bytes, std::optional<std::string> filename,
                                        std::optional<Json> metadata) {
  return build_from_bytes<URLAttachment>(std::move(bytes), std::move(filename),
                                         std::move(metadata));
}

URLAttachment URLAttachment::from_base64(std::string_view base64_data,
                                         std::optional<std::string> filename,
                                         std::optional<Json> metadata) {
  return from_bytes(detail::b64decode(base64_data), std::move(filename), std::move(metadata));
}

URLAttachment URLAttachment::from_data_url(std::string_view data_url,
                                           std::optional<std::string> filename,
                                           std::optional<Json> metadata) {
  // In "data:image/png;base64,AAAA" the separator is found at 14 and is 8 long, so the payload
  // starts at 22. The media type in front is not passed on.
  const auto sep = data_url.find(DATA_URL_SEPARATOR);
  if (sep == std::string_view::npos) {
    throw qorv_core::ValueError("not enough values to unpack (expected 2, got 1)");
  }
  return from_base64(data_url.substr(sep + DATA_URL_SEPARATOR.size()), std::move(filename),
                     std::move(metadata));
}

URLAttachment URLAttachment::from_path(std::string_view path, std::optional<std::string> filename,
                                       std::optional<Json> metadata) {
  std::string bytes = detail::read_file(path);
  // A non-empty name from the caller wins; an absent or empty one is replaced by the name taken
  // from the path.
  if (!filename || filename->empty()) filename = _parse_filename(path);
  return from_bytes(std::move(bytes), std::move(filename), std::move(metadata));
}

}  // namespace qorv_inference::schema::attachment
