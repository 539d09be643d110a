/*
 * Holds the checks and printouts that record types share when they are read from a JSON mapping or
 * shown as text. The field readers follow one pattern: look the key up, leave the target alone if
 * it is absent and not required, and throw an error naming type and field if the value has the
 * wrong kind. They write the target only after that check, so a failed read keeps its old value.
 * The attachment functions choose the concrete attachment class from the keys present and compare
 * two attachments by value.
 */
#include "qorv_inference/schema/_record.hpp"

#include <cctype>

#include "qorv_core/event.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"

namespace qorv_inference::schema::detail {

using qorv_core::Json;
using qorv_core::py_repr;

// Must never return: OrderedMap::at has no return statement after calling it.
void throw_missing_key(std::string_view key) {
  throw qorv_core::KeyError(py_repr(key));
}

void throw_field_error(std::string_view type_name, std::string_view field,
                       std::string_view reason) {
  throw qorv_core::ValueError(std::string(type_name) + "." + std::string(field) + ": " +
                              std::string(reason));
}

void require_mapping(std::string_view type_name, const Json& j) {
  if (!j.is_object()) {
    throw qorv_core::TypeError(std::string(type_name) + " must be built from a mapping, got " +
                               py_repr(j));
  }
}

// Gathers every unknown key before throwing, so one error lists them all, joined by "; ". The kind
// of `j` is not tested here; that is the job of require_mapping.
void forbid_extra_fields(std::string_view type_name, const Json& j,
                         std::initializer_list<std::string_view> fields) {
  std::string extras;
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (auto f : fields) known = known || f == key;
    if (!known)
      extras += (extras.empty() ? "" : "; ") + std::string(type_name) + "." + key +
                ": Extra inputs are not permitted";
  }
  if (!extras.empty()) throw qorv_core::ValueError(extras);
}

// An explicit null is an error here, unlike in read_optional_text, because a plain string has no
// empty state to map it to.
void read_text(std::string_view type_name, const Json& j, const char* field, std::string& out,
               bool required) {
  auto it = j.find(field);
  if (it == j.end()) {
    if (required) throw_field_error(type_name, field, "Field required");
    return;
  }
  if (!it->is_string()) {
    throw_field_error(type_name, field, "Input should be a valid string, got " + py_repr(*it));
  }
  out = it->get<std::string>();
}

// Tells three cases apart: an absent key keeps the current value, null clears it, and a string
// replaces it.
void read_optional_text(std::string_view type_name, const Json& j, const char* field,
                        std::optional<std::string>& out) {
  auto it = j.find(field);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  if (!it->is_string()) {
    throw_field_error(type_name, field, "Input should be a valid string, got " + py_repr(*it));
  }
  out = it->get<std::string>();
}

void read_mapping(std::string_view type_name, const Json& j, const char* field, Json& out,
                  bool required) {
  auto it = j.find(field);
  if (it == j.end()) {
    if (required) throw_field_error(type_name, field, "Field required");
    return;
  }
  if (!it->is_object()) {
    throw_field_error(type_name, field, "Input should be a valid dictionary, got " + py_repr(*it));
  }
  out = *it;
}

void read_count(std::string_view type_name, const Json& j, const char* field, std::int64_t& out) {
  auto it = j.find(field);
  if (it == j.end()) return;
  // Unsigned values above INT64_MAX are refused, since converting them to a signed 64-bit integer
  // would change the number. Negative integers pass; a range check is left to the caller.
  if (it->is_number_integer() &&
      !(it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    out = it->get<std::int64_t>();
    return;
  }
  throw_field_error(type_name, field, "Input should be a valid integer, got " + py_repr(*it));
}

// The values in `fields` are printed as given, so they must already be representations. Fields a=1
// and b=2 on type T give "T(a=1, b=2)" here and "a=1 b=2" from str(), in the order they were
// added.
std::string Printout::repr(std::string_view type_name) const {
  std::string out(type_name);
  out += "(";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].first + "=" + fields[i].second;
  }
  return out + ")";
}

std::string Printout::str() const {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += " ";
    out += fields[i].first + "=" + fields[i].second;
  }
  return out;
}

std::string enum_member_repr(std::string_view type_name, std::string_view value) {
  std::string name;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  // The value "mcp_call" gives the member name "MCP_CALL".
  for (char c : value) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "<" + std::string(type_name) + "." + name + ": " + py_repr(value) + ">";
}

std::string attachment_repr(const AttachmentPtr& a) {
  return a ? a->repr() : "None";
}

std::string chunk_repr(const qorv_core::Chunk& c) {
  return "Chunk(content=" + py_repr(c.content) + ", metadata=" + py_repr(c.metadata) + ")";
}

std::string bytes_repr(std::string_view bytes) {
  return qorv_core::py_repr_bytes(bytes);
}

// The order of the tests decides: a mapping with "id", "provider" and "url" becomes an
// UploadedAttachment, and one with both "url" and "data" a plain Attachment. A null "url" counts
// as none.
AttachmentPtr attachment_from_json(const Json& j) {
  if (!j.is_object()) {
    throw qorv_core::ValueError("Input should be a mapping of an attachment, got " + py_repr(j));
  }
  if (j.contains("id") && j.contains("provider")) {
    return std::make_shared<const attachment::UploadedAttachment>(j);
  }
  if (j.contains("url") && !j["url"].is_null() && !j.contains("data")) {
    auto mime = j.find("mime_type");
    // Checked before construction, so a missing, non-text or empty mime_type ends in an error and
    // no URLAttachment is built.
    if (mime == j.end() || !mime->is_string() || mime->get<std::string>().empty()) {
      throw qorv_core::ValueError("A URL attachment read from a mapping needs its mime_type");
    }
    return std::make_shared<const attachment::URLAttachment>(j);
  }
  return std::make_shared<const attachment::Attachment>(j);
}

bool attachment_equal(const AttachmentPtr& a, const AttachmentPtr& b) {
  // Also covers two null pointers, which count as equal; a single null is handled by the next
  // test.
  if (a == b) return true;
  if (!a || !b) return false;
  const attachment::Attachment& first = *a;
  const attachment::Attachment& second = *b;
  // The cheaper comparisons come first, so the mapping forms are built only when type and data
  // already agree.
  return typeid(first) == typeid(second) && a->data == b->data && a->to_json() == b->to_json();
}

}  // namespace qorv_inference::schema::detail
