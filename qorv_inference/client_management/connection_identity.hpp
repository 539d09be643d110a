// What makes two provider connections the same: the fields a client is built from (API key,
// base URL, organisation, ...), compared through a SHA-256 fingerprint of their revealed values.
//
//   #include "qorv_inference/client_management/client_manager.hpp"
//   namespace cm = qorv_inference::client_management;
//   cm::ConnectionIdentity id{{"api_key", qorv_core::Secret("sk-1")},
//                             {"base_url", qorv_core::Json("https://api.example.com/v1")}};
//   auto manager = std::make_shared<cm::ClientManager>();
//   std::pair<std::shared_ptr<cm::ManagedClient>, bool> client =
//       manager->get_or_create(config, factory, id, "openai/gpt-4.1");
//
// A Secret takes part with its real value, so two different keys never compare equal; the value
// itself is neither stored nor printable (only the digest is kept).
#pragma once

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/dependent_type.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/option_holder.hpp"
#include "qorv_core/secret.hpp"

namespace qorv_inference::client_management {

class ConnectionIdentity {
 public:
  // A field's value: a plain value or a Secret. Held, so that a unit that only names identities
  // builds no variant of Json; empty after a move.
  class FieldValue {
   public:
    FieldValue() noexcept = default;              // null
    FieldValue(qorv_core::Json value);            // NOLINT(google-explicit-constructor)
    FieldValue(const qorv_core::Secret& secret);  // NOLINT(google-explicit-constructor)
    // Whatever converts to Json (`1`, `"https://..."`, `nullptr`), as the field took it.
    template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, FieldValue> &&
             !std::is_same_v<std::remove_cvref_t<U>, qorv_core::Secret> &&
             std::is_convertible_v<U&&, qorv_core::Json>)
        FieldValue(U&& value)  // NOLINT(google-explicit-constructor)
        // Json through a dependent type: a non-dependent one resolves this call, and so asks
        // Json's conversion checks of FieldValue, in every including unit.
        : FieldValue(qorv_core::dependent_t<U, qorv_core::Json>(std::forward<U>(value))) {}

    // The Secret, or null for a plain value.
    const qorv_core::Secret* secret() const noexcept;
    // The plain value (null Json for a Secret or an empty value).
    const qorv_core::Json& json() const noexcept;

   private:
    // Complete but not built here: the holder's members that build it are instantiated in the
    // .cpp. An incomplete type would break a unity unit that also sees the holder's definitions.
    using Held = std::variant<qorv_core::Json, qorv_core::Secret>;
    qorv_core::OptionHolder<Held, qorv_core::MovedFrom::EMPTY> held_;
  };

  struct Field {
    std::string name{};
    FieldValue value{};
  };

  // No fields.
  ConnectionIdentity();
  ConnectionIdentity(std::initializer_list<Field> fields);
  explicit ConnectionIdentity(const std::vector<Field>& fields);
  // A mapping of plain values (null: no fields). ValueError for anything but a mapping, and for
  // a value that is a Secret's mask: a Secret put into Json is only its mask, which would make
  // every key look alike.
  ConnectionIdentity(const qorv_core::Json& mapping);  // NOLINT: implicit on purpose

  // 64 lower-case hexadecimal digits. Field order does not matter; 1 and 1.0 are the same.
  const std::string& fingerprint() const noexcept { return fingerprint_; }

  bool operator==(const ConnectionIdentity& other) const noexcept {
    return fingerprint_ == other.fingerprint_;
  }

 private:
  void digest(const std::vector<Field>& fields);
  std::string fingerprint_;
};

// "sha256:" and the hex digest of a key's revealed value: a stable, non-reversible stand-in
// for the key where an identity is compared or printed.
std::string secret_fingerprint(const qorv_core::Secret& key);

}  // namespace qorv_inference::client_management
