// The provider client that one-call model calls share. Over a transport that keeps no idle
// connection a provider client holds nothing of a call, so it is made once, with its options,
// its credentials and its pool, and each call only wraps it. Given no key, a client reads the
// key variable as it is made: the shared one is made again once the variable changed, as a
// client made for that call would have read it.
//
//   struct VendorClient {
//     explicit VendorClient(int pool) : pool(pool) {}
//     int pool;
//   };
//
//   namespace cm = qorv_inference::client_management;
//   cm::SharedCallClient<VendorClient> slot;
//   // No key given: the client depends on what ANTHROPIC_API_KEY holds.
//   auto make = [] { return std::make_shared<VendorClient>(1); };
//   std::shared_ptr<VendorClient> first = slot.get(/*has_key=*/false, "ANTHROPIC_API_KEY", make);
//   std::shared_ptr<VendorClient> again = slot.get(false, "ANTHROPIC_API_KEY", make);
//   // again == first while the variable holds what it did.
//   slot.reset();  // the settings changed: the next call makes one from the new ones
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "qorv_clients/key_variables.hpp"
#include "qorv_core/secret.hpp"

namespace qorv_inference::client_management {

// What does not depend on the client's type, out of line. A copy of its owner starts with none.
class SharedCallClientSlot {
 public:
  SharedCallClientSlot() = default;
  SharedCallClientSlot(const SharedCallClientSlot&) noexcept {}
  SharedCallClientSlot& operator=(const SharedCallClientSlot&) = delete;
  ~SharedCallClientSlot();

  // Forgets the kept client: the next call makes one.
  void reset();

 protected:
  using Make = std::shared_ptr<void> (*)(void* context);
  // The kept client, made by `make(context)` under the lock when there is none or, without a
  // key (`has_key` false), `variable` no longer holds what it held when it was made.
  std::shared_ptr<void> get_erased(bool has_key, qorv_clients::KeyVariable variable, Make make,
                                   void* context);

 private:
  std::mutex mutex_;
  std::shared_ptr<void> client_;
  std::optional<qorv_core::Secret> variable_value_;
};

template <typename Client>
class SharedCallClient : public SharedCallClientSlot {
 public:
  // `make()` returns a std::shared_ptr<Client>; a throw leaves the kept client as it was.
  template <typename MakeClient>
  std::shared_ptr<Client> get(bool has_key, qorv_clients::KeyVariable variable, MakeClient&& make) {
    using Maker = std::remove_reference_t<MakeClient>;
    std::shared_ptr<void> client = get_erased(
        has_key, variable,
        [](void* context) -> std::shared_ptr<void> { return (*static_cast<Maker*>(context))(); },
        static_cast<void*>(std::addressof(make)));
    return std::static_pointer_cast<Client>(std::move(client));
  }
};

}  // namespace qorv_inference::client_management
