// Shared pieces of the schema records: the default record printout, field errors that name
// the field, attachment equality by value, and a small insertion-ordered map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"

namespace qorv_core {
struct Chunk;
}

namespace qorv_inference::schema {

using AttachmentPtr = std::shared_ptr<const attachment::Attachment>;

// An insertion-ordered map from text keys; assigning an existing key keeps its place.
template <typename V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) set(k, v);
  }

  V& set(std::string key, V value) {
    if (auto* v = find(key)) return *v = std::move(value);
    items_.emplace_back(std::move(key), std::move(value));
    return items_.back().second;
  }
  V* find(std::string_view key) {
    for (auto& item : items_) {
      if (item.first == key) return &item.second;
    }
    return nullptr;
  }
  const V* find(std::string_view key) const {
    for (const auto& item : items_) {
      if (item.first == key) return &item.second;
    }
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const V& at(std::string_view key) const;
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  auto begin() noexcept { return items_.begin(); }
  auto end() noexcept { return items_.end(); }

  // Not defaulted: clang checks a defaulted comparison when the class is instantiated, which
  // for OrderedMap<DMValue> happens while DMValue is still incomplete.
  bool operator==(const OrderedMap& other) const { return items_ == other.items_; }

 private:
  std::vector<value_type> items_;
};

namespace detail {

[[noreturn]] void throw_missing_key(std::string_view key);

// ValueError "Type.field: reason".
[[noreturn]] void throw_field_error(std::string_view type_name, std::string_view field,
                                    std::string_view reason);
// TypeError "Type must be built from a mapping, got ..." unless `j` is a mapping.
void require_mapping(std::string_view type_name, const qorv_core::Json& j);
// ValueError naming each key of `j` outside `fields` (records that forbid extra fields).
void forbid_extra_fields(std::string_view type_name, const qorv_core::Json& j,
                         std::initializer_list<std::string_view> fields);

// Typed readers of one field of a mapping; absent keys leave `out` as it is unless required.
void read_text(std::string_view type_name, const qorv_core::Json& j, const char* field,
               std::string& out, bool required = false);
void read_optional_text(std::string_view type_name, const qorv_core::Json& j, const char* field,
                        std::optional<std::string>& out);
void read_mapping(std::string_view type_name, const qorv_core::Json& j, const char* field,
                  qorv_core::Json& out, bool required = false);
void read_count(std::string_view type_name, const qorv_core::Json& j, const char* field,
                std::int64_t& out);

// The default printout of a record: Type(name=repr, ...); its text form drops the type name
// and parentheses and joins the pairs with one blank.
struct Printout {
  std::vector<std::pair<std::string, std::string>> fields;
  Printout& add(std::string name, std::string repr) {
    fields.emplace_back(std::move(name), std::move(repr));
    return *this;
  }
  std::string repr(std::string_view type_name) const;
  std::string str() const;
};

// <Type.MEMBER: 'value'>, for enumerations whose member names are their values upper-cased.
std::string enum_member_repr(std::string_view type_name, std::string_view value);

// Attachments print as their own representation; none as None.
std::string attachment_repr(const AttachmentPtr& a);
std::string chunk_repr(const qorv_core::Chunk& c);
// Python's repr of bytes: b'...' with \xNN escapes.
std::string bytes_repr(std::string_view bytes);

// Reads an attachment's mapping form: "id" and "provider" give an UploadedAttachment, a
// "url" without "data" a URLAttachment (its mime_type required: reading a record never
// probes the network), anything else an Attachment ("data" as base64).
AttachmentPtr attachment_from_json(const qorv_core::Json& j);

// Same object, or the same kind with the same mapping form.
bool attachment_equal(const AttachmentPtr& a, const AttachmentPtr& b);

}  // namespace detail

template <typename V>
const V& OrderedMap<V>::at(std::string_view key) const {
  if (const V* v = find(key)) return *v;
  detail::throw_missing_key(key);
}

}  // namespace qorv_inference::schema
