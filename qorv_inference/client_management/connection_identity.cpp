/*
 * Reduces the fields of a provider connection to one SHA-256 fingerprint, which is what equality
 * compares. Each constructor ends in digest, which sorts the fields by name, refuses duplicates,
 * and hashes each name and value in turn. Plain values are first brought to a canonical form,
 * while a Secret contributes its revealed text. A Secret that was already turned into JSON has
 * lost its value to the mask, so the mapping constructor rejects it.
 */
#include "qorv_inference/client_management/connection_identity.hpp"

#include <openssl/crypto.h>  // OPENSSL_cleanse

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <variant>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/option_holder_detail.hpp"
#include "qorv_support/crypto/crypto.hpp"

namespace qorv_inference::client_management {

namespace {

using qorv_core::Json;

// Keys sorted at every depth and integral floats as integers, so equal values give one text.
Json canonical(const Json& value) {
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    // Keys go in by sorted order, so {"b":1,"a":2} and {"a":2,"b":1} give the same text. Arrays
    // below keep their order, because there it is part of the value.
    for (const auto& key : keys) out[key] = canonical(value.at(key));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(canonical(item));
    return out;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound lies just under 2^53, where a double still holds each integer exactly, and keeps
    // the cast within int64 range. So 1.0 becomes 1, while 1.5, infinities and NaN stay floats.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) {
      return static_cast<std::int64_t>(d);
    }
  }
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return value.get<std::int64_t>();
  }
  return value;
}

bool holds_mask(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>() == qorv_core::Secret::MASK;
  if (value.is_structured()) {
    // Iterating an object visits its values, so a mask is found at any depth, but a key that
    // equals the mask is not noticed.
    for (const auto& item : value) {
      if (holds_mask(item)) return true;
    }
  }
  return false;
}

// Erases its text when it goes out of scope: it may hold a revealed credential.
struct WipedText {
  std::string text;
  ~WipedText() {
    // A plain memset just before destruction may be optimised away; OPENSSL_cleanse is not. The
    // destructor body runs before the string member is destroyed, so the buffer still exists here.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

ConnectionIdentity::FieldValue::FieldValue(Json value)
    : held_(Held(std::in_place_type<Json>, std::move(value))) {}

ConnectionIdentity::FieldValue::FieldValue(const qorv_core::Secret& secret)
    : held_(Held(std::in_place_type<qorv_core::Secret>, secret)) {}

const qorv_core::Secret* ConnectionIdentity::FieldValue::secret() const noexcept {
  return std::get_if<qorv_core::Secret>(&held_.get());
}

const Json& ConnectionIdentity::FieldValue::json() const noexcept {
  // Static, because the function returns a reference that must outlive the call when there is no
  // plain value to refer to.
  static const Json null;
  const Json* plain = std::get_if<Json>(&held_.get());
  return plain ? *plain : null;
}

ConnectionIdentity::ConnectionIdentity() {
  digest({});
}

ConnectionIdentity::ConnectionIdentity(std::initializer_list<Field> fields) {
  digest(std::vector<Field>(fields));
}

ConnectionIdentity::ConnectionIdentity(const std::vector<Field>& fields) {
  digest(fields);
}

ConnectionIdentity::ConnectionIdentity(const Json& mapping) {
  if (mapping.is_null()) {
    digest({});
    return;
  }
  if (!mapping.is_object()) {
    throw qorv_core::ValueError(
        "A connection identity must be a mapping of field names to values.");
  }
  std::vector<Field> fields;
  for (const auto& [key, value] : mapping.items()) {
    if (holds_mask(value)) {
      throw qorv_core::ValueError("Connection identity field '" + key +
                                  "' holds a masked secret; pass the Secret itself as the field.");
    }
    fields.push_back(Field{key, value});
  }
  digest(fields);
}

void ConnectionIdentity::digest(const std::vector<Field>& fields) {
  std::vector<const Field*> sorted;
  for (const auto& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i]->name == sorted[i - 1]->name) {
      throw qorv_core::ValueError("Connection identity field '" + sorted[i]->name +
                                  "' is given twice.");
    }
  }

  namespace crypto = qorv_support::crypto;
  crypto::Hasher hasher(crypto::Hash::SHA256);
  auto feed = [&](const std::string& text) {
    // Length-prefixed, so no two field lists share an encoding.
    const std::string length = std::to_string(text.size()) + ":";
    hasher.update(length);
    hasher.update(text);
  };
  // A field named "user" with the value 1 feeds "4:user" and then "1:1". Changing this encoding or
  // the canonical form changes the fingerprints.
  for (const Field* f : sorted) {
    feed(f->name);
    WipedText value;
    if (const auto* secret = f->value.secret()) {
      // Dumped as a JSON string, so a Secret and a plain string with the same text give the same
      // fingerprint.
      value.text = Json(secret->reveal()).dump();
    } else {
      value.text = canonical(f->value.json()).dump();
    }
    feed(value.text);
  }
  fingerprint_ = crypto::to_hex(hasher.finish());
}

std::string secret_fingerprint(const qorv_core::Secret& key) {
  // Hashes the bare key, with no field name, length or JSON quoting, so the result cannot be
  // matched against a ConnectionIdentity fingerprint.
  return "sha256:" + qorv_support::crypto::to_hex(qorv_support::crypto::sha256(key.reveal()));
}

}  // namespace qorv_inference::client_management

QORV_CORE_OPTION_HOLDER_INSTANTIATE_MOVED_FROM(
    qorv_inference::client_management::ConnectionIdentity::FieldValue::Held, EMPTY)
