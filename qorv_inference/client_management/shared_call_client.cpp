/*
 * Keeps one type-erased client behind a mutex and remakes it when there is none or the looked-up
 * key differs from the stored one.
 */
#include "qorv_inference/client_management/shared_call_client.hpp"

#include "qorv_clients/client_options.hpp"

namespace qorv_inference::client_management {

SharedCallClientSlot::~SharedCallClientSlot() = default;

void SharedCallClientSlot::reset() {
  std::lock_guard lock(mutex_);
  client_ = nullptr;
  variable_value_.reset();
}

std::shared_ptr<void> SharedCallClientSlot::get_erased(bool has_key,
                                                       qorv_clients::KeyVariable variable,
                                                       Make make, void* context) {
  // Read outside the lock: the environment is the process's, not this slot's.
  std::optional<qorv_core::Secret> value;
  // With a key given, `value` stays empty, so a changed variable forces no remake.
  if (!has_key) value = qorv_clients::find_api_key(std::nullopt, variable, false);
  std::lock_guard lock(mutex_);
  if (!client_ || variable_value_ != value) {
    // Assigned before variable_value_, so a throwing `make` leaves the old pair matched.
    client_ = make(context);
    variable_value_ = std::move(value);
  }
  return client_;
}

}  // namespace qorv_inference::client_management
