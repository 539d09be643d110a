/*
 * Builds attachment records in memory from bytes, base64 text, data URLs, downloads, local files
 * or a JSON mapping, and turns them back into base64, data URLs, JSON, files and prompt text. The
 * static factories first obtain raw bytes and a name, then meet in from_bytes, where the MIME type
 * is detected from the content and the record is validated. The mapping constructor takes the
 * stored type and names as given, and validates last. Per-provider options and the context
 * settings are added to a finished record through chainable setters; to_context_contents later
 * reads the context settings to place text beside the attachment.
 */
#include "qorv_inference/schema/attachment/attachment.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>

#include "qorv_core/exceptions.hpp"
#include <algorithm>

#include "qorv_core/kwargs.hpp"  // completes Value for the get_value_repr overloads
#include "qorv_core/logging.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/value_repr.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_inference/schema/attachment/constants.hpp"
#include "qorv_inference/schema/attachment/mime_detection.hpp"
#include "qorv_support/crypto/base64.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "qorv_support/crypto/uuid.hpp"

namespace qorv_inference::schema::attachment {
namespace {

using qorv_core::Json;
using qorv_core::py_repr;

// The function-local static is created on first use, so a call during another unit's static
// initialisation still finds a constructed logger.
const qorv_core::Logger& logger() {
  static const qorv_core::Logger log =
      qorv_core::LoggerManager().get_logger("qorv_inference.schema.attachment.attachment");
  return log;
}

// Python's OSError text: "[Errno 2] No such file or directory: 'x'".
[[noreturn]] void throw_os_error(int err, std::string_view path) {
  std::string message =
      "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py_repr(path);
  // A missing file gets its own type so that callers can catch it apart from other failures;
  // EACCES, for instance, ends up as a RuntimeError.
  if (err == ENOENT) throw qorv_core::FileNotFoundError(std::move(message));
  throw qorv_core::RuntimeError(std::move(message));
}

// The last path component of a name that may come from a provider or a model.
std::string safe_file_name(std::string_view name) {
  // "out/a.png" gives "a.png", while "out/" leaves an empty part and is refused below, as are "."
  // and "..", which name directories rather than files.
  const auto slash = name.find_last_of('/');
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (base.empty() || base == "." || base == "..") {
    throw qorv_core::ValueError("Refusing to derive a file name from " + py_repr(name));
  }
  return base;
}

// Writes a hidden sibling file and renames it over the target, so a reader sees the old content or
// the new, not a half-written mix. The sibling stays in the target's directory because rename
// cannot cross file systems: "docs/a.png" is staged as "docs/.a.png.part-" plus eight characters
// of a UUID.
void write_atomically(const std::string& target, std::string_view data) {
  const auto slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "." + base + ".part-" + detail::uuid4().substr(0, 8);
  // The "x" flag makes the open fail if the staging name already exists, so another writer's file
  // is not truncated.
  std::FILE* f = std::fopen(temp.c_str(), "wbx");
  if (f == nullptr) throw_os_error(errno, target);
  const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // errno is saved straight after each step because the following calls may overwrite it before
  // the error is reported.
  const int write_errno = errno;
  // fflush moves the stdio buffer to the kernel and fsync pushes it to storage. Both come before
  // the rename, so the target name does not get to point at data that was not yet written out.
  const bool flushed = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  const int flush_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !flushed || !closed) {
    std::remove(temp.c_str());
    throw_os_error(!written ? write_errno : flush_errno ? flush_errno : EIO, target);
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    std::remove(temp.c_str());
    throw_os_error(err, target);
  }
}

// A JSON null is not an object, so it is rejected here too; callers that accept null must test for
// it first.
void validate_mapping(const Json& j, const char* field) {
  if (!j.is_object()) {
    throw qorv_core::ValueError(std::string("Attachment.") + field +
                                ": Input should be a valid dictionary, got " + py_repr(j));
  }
}

// An optional field that is missing or null reads as empty text. A required field that is missing
// gives "Field required", but a required null goes on to the type check and is reported as not
// being a string.
std::string read_text(const Json& fields, const char* name, bool required) {
  auto it = fields.find(name);
  if (it == fields.end() || (it->is_null() && !required)) {
    if (required) {
      throw qorv_core::ValueError(std::string("Attachment.") + name + ": Field required");
    }
    return {};
  }
  if (!it->is_string()) {
    throw qorv_core::ValueError(std::string("Attachment.") + name +
                                ": Input should be a valid string, got " + py_repr(*it));
  }
  return it->get<std::string>();
}

}  // namespace

namespace detail {

std::string b64encode(std::string_view bytes) {
  return qorv_support::crypto::base64_encode(bytes);
}

// Translates the crypto library's error into ValueError, so callers handle bad base64 like any
// other bad field value.
std::string b64decode(std::string_view text) {
  try {
    return qorv_support::crypto::base64_decode(text, qorv_support::crypto::Base64Mode::lenient);
  } catch (const qorv_support::crypto::Error& e) {
    throw qorv_core::ValueError(e.what());
  }
}

std::string uuid4() {
  try {
    return qorv_support::crypto::uuid4();
  } catch (const qorv_support::crypto::Error& e) {
    throw qorv_core::RuntimeError(e.what());
  }
}

// The MIME type comes from the bytes alone, whatever the name says, but an extension in the name
// wins over the detected one. "scan.tar.GZ" gives "GZ", and "README" keeps the detected extension.
// With no name or an empty one, a UUID plus the detected extension becomes the name.
DetectedFields detect_fields(std::string_view bytes, const std::optional<std::string>& filename) {
  const DetectedType detected = detect_type(bytes);
  DetectedFields out{"", detected.mime_type, detected.extension};
  if (filename && !filename->empty()) {
    out.filename = *filename;
    if (auto dot = filename->rfind('.'); dot != std::string::npos) {
      out.extension = filename->substr(dot + 1);
    }
  } else {
    out.filename = uuid4() + "." + out.extension;
  }
  return out;
}

std::string url_repr(const std::optional<std::string>& url) {
  return url ? py_repr(redact_url(*url)) : std::string("None");
}

// Absent, null and empty metadata all become an empty mapping. A non-empty value of another type,
// such as a list with items, is passed on unchanged, and build_from_bytes then relies on
// validate() to reject it.
Json metadata_or_empty(const std::optional<Json>& metadata) {
  if (!metadata || metadata->is_null() || metadata->empty()) return Json::object();
  return *metadata;
}

std::string read_file(std::string_view path) {
  const std::string p(path);
  std::ifstream in(p, std::ios::binary);
  // The standard does not oblige file streams to set errno, so a zero falls back to ENOENT, which
  // also selects FileNotFoundError.
  if (!in) throw_os_error(errno ? errno : ENOENT, path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // The input stream is tested, not the buffer: copying an empty file sets the fail bit on the
  // buffer, yet an empty file is a valid result and returns empty text.
  if (in.bad()) throw_os_error(errno ? errno : EIO, path);
  return std::move(buffer).str();
}

std::string download(std::string_view url, const UrlFetchOptions& options) {
  FetchRequest request{.method = HTTPConfig::METHOD_GET, .url = url};
  request.follow_redirects = true;
  FetchResult result = blocking_fetch(request, options);
  // The status must be checked before the body is taken, or the text of an error page would become
  // the attachment's content.
  raise_for_status(result, url);
  return std::move(result.body);
}

}  // namespace detail

void to_json(Json& j, const AttachmentContextConfig& v) {
  j = Json::object();
  j["metadata_keys"] = v.metadata_keys;
  j["template"] = v.template_;
  j["fields"] = v.fields;
  j["context_placement"] = v.context_placement;
}

// Everything is parsed into a local value and moved to `v` at the end, so a bad field leaves `v`
// unchanged. Missing keys keep the struct's defaults, METADATA and AFTER; an explicit null for
// "fields" is an error because it is not a list.
void from_json(const Json& j, AttachmentContextConfig& v) {
  if (!j.is_object()) {
    throw qorv_core::ValueError("AttachmentContextConfig must be built from a mapping, got " +
                                py_repr(j));
  }
  AttachmentContextConfig out;
  // Assigning through the base reference replaces just the inherited part and leaves the
  // attachment-specific defaults in place.
  static_cast<qorv_core::ContextConfig&>(out) = j.get<qorv_core::ContextConfig>();
  if (auto it = j.find("fields"); it != j.end()) {
    if (!it->is_array()) {
      throw qorv_core::ValueError("AttachmentContextConfig.fields: Input should be a valid list");
    }
    out.fields = it->get<std::vector<ContextField>>();
  }
  if (auto it = j.find("context_placement"); it != j.end()) {
    out.context_placement = it->get<ContextPlacement>();
  }
  v = std::move(out);
}

// Takes the four values as they are: nothing is detected or validated, so the MIME type need not
// match the bytes.
Attachment::Attachment(std::string data_, std::string filename_, std::string mime_type_,
                       std::string extension_)
    : data(std::move(data_)),
      filename(std::move(filename_)),
      mime_type(std::move(mime_type_)),
      extension(std::move(extension_)) {}

// Validation has to follow the reading, because metadata is copied in unchecked. During
// construction the virtual call resolves to Attachment::validate, so an override in a derived
// class does not run here.
Attachment::Attachment(const Json& fields) {
  read_common_fields(fields, true);
  validate();
}

// With `content_required` false, data and the three text fields may be missing or null and are
// left empty. If they are present, their types are still checked.
void Attachment::read_common_fields(const Json& fields, bool content_required) {
  if (!fields.is_object()) {
    throw qorv_core::TypeError("Attachment must be built from a mapping, got " + py_repr(fields));
  }
  if (auto it = fields.find("data"); it != fields.end() && !it->is_null()) {
    if (!it->is_string()) {
      throw qorv_core::ValueError("Attachment.data: Input should be base64 text, got " +
                                  py_repr(*it));
    }
    data = detail::b64decode(it->get<std::string>());
  } else if (content_required) {
    throw qorv_core::ValueError("Attachment.data: Field required");
  }
  filename = read_text(fields, "filename", content_required);
  mime_type = read_text(fields, "mime_type", content_required);
  extension = read_text(fields, "extension", content_required);
  // A null URL counts as absent, so the member stays unset instead of holding empty text. to_json
  // writes null for an unset URL, which therefore reads back the same way.
  if (auto it = fields.find("url"); it != fields.end() && !it->is_null()) {
    url = read_text(fields, "url", false);
  }
  if (auto it = fields.find("metadata"); it != fields.end()) metadata = *it;
  if (auto it = fields.find("provider_config"); it != fields.end()) {
    validate_mapping(*it, "provider_config");
    provider_config = Json::object();
    // Keys are provider values; each is checked.
    for (auto e = it->begin(); e != it->end(); ++e) {
      // The key goes from text to enum and back, so an unknown provider fails here and the stored
      // key is the one options_for looks up. The inner values are checked later by validate().
      provider_config[to_string(qorv_core::enum_from_string<ModelProvider>(e.key()))] = e.value();
    }
  }
  if (auto it = fields.find("context_config"); it != fields.end() && !it->is_null()) {
    context_config = it->get<AttachmentContextConfig>();
  }
}

// The mapping fields are public and can be changed after construction, so this check stands on its
// own and can be repeated. A null in either field fails, as does a provider whose options are not
// a mapping.
void Attachment::validate() const {
  validate_mapping(metadata, "metadata");
  validate_mapping(provider_config, "provider_config");
  for (auto e = provider_config.begin(); e != provider_config.end(); ++e) {
    qorv_core::validate_enum<ModelProvider>(e.key());
    validate_mapping(e.value(), "provider_config");
  }
}

// The merge is shallow and the new value wins: {"a": 1, "b": 2} merged with {"b": 3} gives {"a":
// 1, "b": 3}, and a nested mapping is replaced whole. Empty kwargs still create an entry, after
// which options_for returns an empty mapping instead of nullptr.
Attachment& Attachment::with_kwargs(ModelProvider provider, const Json& kwargs) {
  validate_mapping(kwargs, "provider_config");
  const std::string key = to_string(provider);
  Json merged = provider_config.contains(key) ? provider_config[key] : Json::object();
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) merged[it.key()] = it.value();
  provider_config[key] = std::move(merged);
  return *this;
}

Attachment& Attachment::with_kwargs(std::string_view provider, const Json& kwargs) {
  return with_kwargs(qorv_core::enum_from_string<ModelProvider>(provider), kwargs);
}

// The pointer refers into provider_config, so use it before the record is modified or destroyed.
const Json* Attachment::options_for(ModelProvider provider) const {
  auto it = provider_config.find(to_string(provider));
  return it == provider_config.end() ? nullptr : &*it;
}

// Replaces any earlier configuration as a whole. The new one is built locally, so an unknown
// placement or field name throws before the record changes.
Attachment& Attachment::configure_context(const ContextOptions& options) {
  AttachmentContextConfig config;
  if (options.template_) {
    config.template_ = *options.template_;
  } else {
    // The default template applies only when fields were chosen; with neither a template nor
    // fields, the template is empty.
    config.template_ = options.fields ? std::string(_DEFAULT_CONTEXT_TEMPLATE) : std::string();
  }
  config.context_placement = qorv_core::enum_from_string<ContextPlacement>(options.placement.text);
  // The struct starts with METADATA in the list; without this clear, asking for "url" would show
  // metadata as well.
  config.fields.clear();
  if (options.fields) {
    for (const auto& f : *options.fields) {
      config.fields.push_back(qorv_core::enum_from_string<ContextField>(f));
    }
  }
  config.metadata_keys = options.metadata_keys;
  context_config = std::move(config);
  return *this;
}

std::optional<std::string> Attachment::_format_context() const {
  if (!context_config) return std::nullopt;
  Json values = Json::object();
  for (ContextField f : context_config->fields) {
    const std::string name = to_string(f);
    // A field listed twice is rendered once.
    if (values.contains(name)) continue;
    Json value;
    switch (f) {
      case ContextField::FILENAME:
        value = filename;
        break;
      case ContextField::MIME_TYPE:
        value = mime_type;
        break;
      case ContextField::URL:
        value = url ? Json(*url) : Json(nullptr);
        break;
      case ContextField::METADATA:
        value = metadata;
        break;
    }
    // Unset and empty text values are left out, so the prompt has no blank entries. The type test
    // must precede get_ref, which requires a string. An empty metadata mapping is not dropped
    // here.
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
      continue;
    }
    values[name] = std::move(value);
  }
  return context_config->render(values);
}

// Takes the shared pointer because the returned items share ownership of the attachment; it must
// not be null, since it is dereferenced at once.
std::vector<ContextContent> Attachment::to_context_contents(
    const std::shared_ptr<const Attachment>& attachment) {
  auto text = attachment->_format_context();
  if (!text) return {attachment};
  // Text exists only if context_config is set, because _format_context returns early otherwise, so
  // this dereference needs no check of its own.
  if (attachment->context_config->context_placement == ContextPlacement::BEFORE) {
    return {std::move(*text), attachment};
  }
  return {attachment, std::move(*text)};
}

Attachment Attachment::from_bytes(std::string bytes, std::optional<std::string> filename,
                                  std::optional<Json> metadata) {
  return build_from_bytes<Attachment>(std::move(bytes), std::move(filename), std::move(metadata));
}

Attachment Attachment::from_base64(std::string_view base64_data,
                                   std::optional<std::string> filename,
                                   std::optional<Json> metadata) {
  return from_bytes(detail::b64decode(base64_data), std::move(filename), std::move(metadata));
}

Attachment Attachment::from_data_url(std::string_view data_url, std::optional<std::string> filename,
                                     std::optional<Json> metadata) {
  const auto sep = data_url.find(DATA_URL_SEPARATOR);
  if (sep == std::string_view::npos) {
    throw qorv_core::ValueError("not enough values to unpack (expected 2, got 1)");
  }
  // Everything before the separator is dropped, including the MIME type declared there; the
  // record's type is detected from the decoded bytes.
  return from_base64(data_url.substr(sep + DATA_URL_SEPARATOR.size()), std::move(filename),
                     std::move(metadata));
}

Attachment Attachment::from_url(std::string_view url, std::optional<std::string> filename,
                                std::optional<Json> metadata, const UrlFetchOptions& options) {
  std::string body = detail::download(url, options);
  // A URL ending in "/" yields an empty name, for which detect_fields then generates one.
  if (!filename || filename->empty()) filename = _parse_filename(url);
  Attachment out = from_bytes(std::move(body), std::move(filename), std::move(metadata));
  // Set afterwards because from_bytes leaves the URL unset. It holds the address requested, even
  // if redirects led elsewhere.
  out.url = std::string(url);
  return out;
}

Attachment Attachment::from_path(std::string_view path, std::optional<std::string> filename,
                                 std::optional<Json> metadata) {
  std::string bytes = detail::read_file(path);
  if (!filename || filename->empty()) filename = _parse_filename(path);
  return from_bytes(std::move(bytes), std::move(filename), std::move(metadata));
}

void Attachment::write_to_file(const std::optional<std::string>& path) const {
  try {
    // An explicit path is used as given, directories included, while the record's own file name is
    // cut to its last component. This runs inside the try block, so a refused name is logged like
    // a failed write, and the caller gets no signal of either.
    const std::string target = path && !path->empty() ? *path : safe_file_name(filename);
    write_atomically(target, data);
    logger().info("Attachment written to file: " + py_repr(target));
  } catch (const std::exception& e) {
    logger().error("Failed to write attachment to file: " + std::string(e.what()));
  }
}

std::string Attachment::to_base64() const {
  if (data.empty()) throw qorv_core::ValueError("Attachment data is empty.");
  return detail::b64encode(data);
}

std::string Attachment::to_data_url() const {
  if (mime_type.empty()) throw qorv_core::ValueError("Attachment mime type is empty.");
  // The MIME type is tested first, so a record lacking both type and data reports the type.
  // to_base64 is virtual, so a derived class can supply the content its own way.
  return "data:" + mime_type + std::string(DATA_URL_SEPARATOR) + to_base64();
}

std::string Attachment::_parse_filename(std::string_view string) {
  const auto slash = string.rfind('/');
  return std::string(slash == std::string_view::npos ? string : string.substr(slash + 1));
}

std::string Attachment::repr() const {
  // A short hexadecimal preview only, so logging an attachment never prints its content.
  static constexpr char digits[] = "0123456789abcdef";
  std::string preview;
  // Each byte adds two digits, so the loop may pass an odd limit by one: with a limit of 5, three
  // bytes give six digits and the resize below trims them to five.
  for (size_t i = 0; i < data.size() && preview.size() < HEX_REPR_LENGTH; ++i) {
    // Without the unsigned cast, a byte such as 0x89 could be negative and index outside the digit
    // table; with it, 0x89 prints as "89".
    const auto byte = static_cast<unsigned char>(data[i]);
    preview += digits[byte >> 4];
    preview += digits[byte & 0xf];
  }
  preview.resize(std::min(preview.size(), HEX_REPR_LENGTH));
  preview += "...";
  return "Attachment(data=" + py_repr(preview) + ", filename=" + py_repr(filename) +
         ", mime_type=" + py_repr(mime_type) + ", extension=" + py_repr(extension) +
         ", url=" + detail::url_repr(url) +
         ", metadata=" + py_repr(qorv_core::get_value_repr(metadata)) + ")";
}

// The keys mirror those read by read_common_fields, so both must change together or a saved record
// will not load fully.
void Attachment::write_common_fields(Json& j) const {
  j["url"] = url;
  j["metadata"] = metadata;
  j["provider_config"] = provider_config;
  j["context_config"] = context_config ? Json(*context_config) : Json(nullptr);
}

Json Attachment::to_json() const {
  Json j = Json::object();
  // Encodes directly instead of through to_base64, which throws on empty data, so an empty
  // attachment can still be serialised.
  j["data"] = detail::b64encode(data);
  j["filename"] = filename;
  j["mime_type"] = mime_type;
  j["extension"] = extension;
  write_common_fields(j);
  return j;
}

std::ostream& operator<<(std::ostream& os, const Attachment& a) {
  // repr() is virtual, so a derived record streamed through a base reference prints its own form.
  return os << a.repr();
}

}  // namespace qorv_inference::schema::attachment
