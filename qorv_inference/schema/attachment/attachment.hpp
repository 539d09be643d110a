// Attachment: a file carried into or out of a model call, held in memory with its name,
// MIME type (detected from the content) and extension.
//
//   using qorv_inference::schema::attachment::Attachment;
//   auto image = std::make_shared<const Attachment>(Attachment::from_path("docs/chart.png"));
//   image->to_data_url();   // "data:image/png;base64,..."
//   auto a = co_await Attachment::aio().from_url("https://cdn.example.com/report.pdf");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_core/context_config.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/schema/attachment/url_fetch.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::schema::attachment {

class Attachment;

QORV_STRING_ENUM(AttachmentKind, INLINE, "inline", URL, "url", UPLOADED, "uploaded");

// The attachment fields a context text can show.
QORV_STRING_ENUM(ContextField, FILENAME, "filename", MIME_TYPE, "mime_type", URL, "url", METADATA,
                 "metadata");

// Defines where attachment context is inserted relative to the attachment.
QORV_STRING_ENUM(ContextPlacement, BEFORE, "before", AFTER, "after");

inline constexpr std::string_view _DEFAULT_CONTEXT_TEMPLATE = "Attachment context:\n{context_json}";

// Context configuration with attachment-specific placement.
struct AttachmentContextConfig : qorv_core::ContextConfig {
  std::vector<ContextField> fields{ContextField::METADATA};
  ContextPlacement context_placement = ContextPlacement::AFTER;

  bool operator==(const AttachmentContextConfig& o) const {
    return metadata_keys == o.metadata_keys && template_ == o.template_ && fields == o.fields &&
           context_placement == o.context_placement;
  }
};
void to_json(qorv_core::Json& j, const AttachmentContextConfig& v);
void from_json(const qorv_core::Json& j, AttachmentContextConfig& v);

// One item of an attachment's context contents: the attachment or a text.
using ContextContent = std::variant<std::shared_ptr<const Attachment>, std::string>;

template <typename T>
class AttachmentAIO;

// A ContextPlacement member or its value text.
struct PlacementArg {
  std::string text;
  PlacementArg(ContextPlacement p) : text(to_string(p)) {}
  PlacementArg(const char* t) : text(t) {}
  PlacementArg(std::string t) : text(std::move(t)) {}
};

class Attachment {
 public:
  // Content bytes (binary-safe).
  std::string data;
  std::string filename;
  std::string mime_type;
  // Without a leading dot, case as found.
  std::string extension;
  // Where the file was downloaded from.
  std::optional<std::string> url;
  // The caller's data about the file: a mapping.
  qorv_core::Json metadata = qorv_core::empty_json_object();
  // Options for one provider, keyed by provider value: a mapping of mappings.
  qorv_core::Json provider_config = qorv_core::empty_json_object();
  std::optional<AttachmentContextConfig> context_config;

  Attachment(std::string data, std::string filename, std::string mime_type, std::string extension);
  // From a mapping of field values ("data" as base64 text); validates.
  explicit Attachment(const qorv_core::Json& fields);
  virtual ~Attachment() = default;
  Attachment(const Attachment&) = default;
  Attachment& operator=(const Attachment&) = default;
  Attachment(Attachment&&) = default;
  Attachment& operator=(Attachment&&) = default;

  virtual AttachmentKind kind() const { return AttachmentKind::INLINE; }

  // Checks the mapping fields and provider keys (ValueError naming the field).
  virtual void validate() const;

  // Merges `kwargs` into the options for `provider`; returns this record.
  Attachment& with_kwargs(ModelProvider provider,
                          const qorv_core::Json& kwargs = qorv_core::empty_json_object());
  Attachment& with_kwargs(std::string_view provider,
                          const qorv_core::Json& kwargs = qorv_core::empty_json_object());
  // The options for one provider, or nullptr.
  const qorv_core::Json* options_for(ModelProvider provider) const;

  // Keyword arguments of configure_context.
  struct ContextOptions {
    PlacementArg placement = ContextPlacement::AFTER;
    std::optional<std::vector<std::string>> fields{};
    std::optional<std::vector<std::string>> metadata_keys{};
    std::optional<std::string> template_{};
  };
  // Configure selected attachment context fields to render as LM prompt text.
  Attachment& configure_context(const ContextOptions& options);
  Attachment& configure_context() { return configure_context(ContextOptions{}); }

  static Attachment from_bytes(std::string bytes, std::optional<std::string> filename = {},
                               std::optional<qorv_core::Json> metadata = {});
  static Attachment from_base64(std::string_view base64_data,
                                std::optional<std::string> filename = {},
                                std::optional<qorv_core::Json> metadata = {});
  static Attachment from_data_url(std::string_view data_url,
                                  std::optional<std::string> filename = {},
                                  std::optional<qorv_core::Json> metadata = {});
  // Blocking download (5-second time-outs, redirects followed, every hop checked like the
  // URL itself); a final status outside 2xx raises HTTPStatusError.
  static Attachment from_url(std::string_view url, std::optional<std::string> filename = {},
                             std::optional<qorv_core::Json> metadata = {},
                             const UrlFetchOptions& options = {});
  // Blocking read of a whole local file.
  static Attachment from_path(std::string_view path, std::optional<std::string> filename = {},
                              std::optional<qorv_core::Json> metadata = {});

  static AttachmentAIO<Attachment> aio();

  // Writes `data` to `path`, or to the last component of `filename` when no path is given.
  // Failures are logged, not raised; a failed write leaves no partial file.
  void write_to_file(const std::optional<std::string>& path = std::nullopt) const;

  virtual std::string to_base64() const;
  virtual std::string to_data_url() const;

  // The context text, or none when no context is to be rendered.
  std::optional<std::string> _format_context() const;
  // The attachment with its optional adjacent context text, in message order.
  static std::vector<ContextContent> to_context_contents(
      const std::shared_ptr<const Attachment>& attachment);

  // The part after the last "/", or the whole text.
  static std::string _parse_filename(std::string_view string);

  // The text form: name, MIME type and size, never the content; URLs redacted.
  virtual std::string repr() const;
  std::string str() const { return repr(); }

  virtual qorv_core::Json to_json() const;

 protected:
  Attachment() = default;
  // Fills the fields shared by every kind from a mapping.
  void read_common_fields(const qorv_core::Json& fields, bool content_required);
  void write_common_fields(qorv_core::Json& j) const;

  // The factories build T from detected fields.
  template <typename T>
  static T build_from_bytes(std::string bytes, std::optional<std::string> filename,
                            std::optional<qorv_core::Json> metadata);
  template <typename T>
  friend class AttachmentAIO;
};

std::ostream& operator<<(std::ostream& os, const Attachment& a);
inline void to_json(qorv_core::Json& j, const Attachment& a) {
  j = a.to_json();
}

namespace detail {
// Python's base64.b64decode (non-strict): characters outside the alphabet are skipped;
// padding errors raise ValueError with binascii's messages.
std::string b64decode(std::string_view text);
std::string b64encode(std::string_view bytes);
std::string uuid4();
struct DetectedFields {
  std::string filename, mime_type, extension;
};
DetectedFields detect_fields(std::string_view bytes, const std::optional<std::string>& filename);
qorv_core::Json metadata_or_empty(const std::optional<qorv_core::Json>& metadata);
// A URL field in a text form: redacted and quoted, or None.
std::string url_repr(const std::optional<std::string>& url);
std::string read_file(std::string_view path);
// One GET of `url` with redirects followed; the body of a 2xx answer.
std::string download(std::string_view url, const UrlFetchOptions& options);
}  // namespace detail

template <typename T>
T Attachment::build_from_bytes(std::string bytes, std::optional<std::string> filename,
                               std::optional<qorv_core::Json> metadata) {
  auto fields = detail::detect_fields(bytes, filename);
  T out;
  out.data = std::move(bytes);
  out.filename = std::move(fields.filename);
  out.mime_type = std::move(fields.mime_type);
  out.extension = std::move(fields.extension);
  out.metadata = detail::metadata_or_empty(metadata);
  out.validate();
  return out;
}

}  // namespace qorv_inference::schema::attachment

// The asynchronous namespace needs the complete record.
#include "qorv_inference/schema/attachment/async_namespace.hpp"  // IWYU pragma: export
