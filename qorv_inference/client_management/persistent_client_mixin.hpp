// The provider client of each call, in the lifecycle the invoker's ClientConfig names: a
// fresh client per call (ephemeral), or one kept client (persistent), rebuilt when it was
// released or closed or its manager shuts down.
//
//   namespace cm = qorv_inference::client_management;
//   struct VendorClient {
//     qorv_core::Task<qorv_core::Json> complete(qorv_core::Json request);
//     qorv_core::Task<void> close();
//   };
//   // The invoker's base (BaseEMInvoker, ...) binds client_config and the model id first.
//   class MyInvoker : public cm::PersistentClientMixin<cm::HookedClient<VendorClient>> {
//    public:
//     qorv_core::Task<qorv_core::Json> call(qorv_core::Json request) {
//       co_return co_await _get_client([&](cm::HookedClient<VendorClient>& c) {
//         return c.raw_client()->complete(request);
//       });
//     }
//
//    protected:
//     std::shared_ptr<cm::HookedClient<VendorClient>> _create_client() override {
//       return std::make_shared<cm::HookedClient<VendorClient>>(std::make_shared<VendorClient>());
//     }
//   };
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/client_management/client_manager.hpp"
#include "qorv_inference/client_management/hooked_client.hpp"
#include "qorv_inference/client_management/persistent_client_capability.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::client_management {

namespace detail {

template <typename C>
struct raw_of {
  using type = C;
  static std::shared_ptr<type> get(const std::shared_ptr<C>& c) { return c; }
};
template <typename T>
struct raw_of<HookedClient<T>> {
  using type = T;
  static std::shared_ptr<type> get(const std::shared_ptr<HookedClient<T>>& c) {
    return c ? c->raw_client() : nullptr;
  }
};

qorv_core::Logger persistent_client_logger();

}  // namespace detail

// C: the client type the host builds, of the ManagedClient shape (often a HookedClient<T>).
// Not thread-safe: one invoker is used from one event loop.
template <typename C>
requires std::is_base_of_v<ManagedClient, C>
class PersistentClientMixin : public PersistentClientCapability {
 public:
  using Raw = typename detail::raw_of<C>::type;

  ~PersistentClientMixin() override = default;

  bool _is_ephemeral() const {
    return client_config->lifecycle() == schema::ClientLifecycle::EPHEMERAL;
  }

  // The retained client for direct use of the provider library (the raw client of a
  // HookedClient); none when released. Never builds one.
  std::shared_ptr<Raw> client() const {
    if (_is_ephemeral()) {
      throw qorv_core::RuntimeError("Client property is not accessible in ephemeral mode.");
    }
    return detail::raw_of<C>::get(_client);
  }

  // Makes `value` the retained client, owned by the invoker. The former one is left as is.
  void set_client(std::shared_ptr<C> value) {
    if (_is_ephemeral()) {
      throw qorv_core::RuntimeError("Client property cannot be set in ephemeral mode.");
    }
    _client = std::move(value);
    _client_is_managed = false;
  }
  // A plain provider client: wrapped with the hook its close operation gives.
  template <typename T = Raw>
  requires(!std::is_same_v<T, C>) void set_client(std::shared_ptr<T> raw) {
    if (_is_ephemeral()) {
      throw qorv_core::RuntimeError("Client property cannot be set in ephemeral mode.");
    }
    auto wrapped = std::make_shared<C>(std::move(raw));  // ValueError leaves state unchanged
    _client = std::move(wrapped);
    _client_is_managed = false;
  }

  // Closes the retained client when the invoker owns it and it did not come around a
  // caller-supplied http_client; a manager's client is left to the manager.
  qorv_core::Task<void> release_resources() override {
    return _release_retained_client(
        _client_lock,
        {.client = [](const PersistentClientCapability& host) -> std::shared_ptr<ManagedClient> {
           return static_cast<const PersistentClientMixin&>(host)._client;
         },
         .is_managed =
             [](const PersistentClientCapability& host) {
               return static_cast<const PersistentClientMixin&>(host)._client_is_managed;
             },
         .forget =
             [](PersistentClientCapability& host) {
               static_cast<PersistentClientMixin&>(host)._client = nullptr;
             }});
  }

 protected:
  PersistentClientMixin() = default;
  // A copy of the host invoker shares the retained client and the lock that guards its
  // rebuild, so both invoke over one client.
  PersistentClientMixin(const PersistentClientMixin&) = default;

  // Called once by the host's constructor; under the persistent lifecycle the first client
  // exists when it returns.
  void _register_client() {
    if (!client_config) {
      throw qorv_core::RuntimeError(
          "_register_client() must be called after super().__init__(), which sets "
          "self.client_config.");
    }
    _client = nullptr;
    _client_is_managed = false;
    if (_is_ephemeral()) return;
    _client_lock = std::make_shared<qorv_core::AsyncMutex>();
    std::tie(_client, _client_is_managed) = _build_client();
  }

  // The client, and whether a ClientManager tracks it.
  std::pair<std::shared_ptr<C>, bool> _build_client() {
    const auto& manager = client_config->manager();
    if (!manager) return {_create_client(), false};
    auto [client, tracked] = manager->get_or_create(
        client_config, [this]() -> std::shared_ptr<ManagedClient> { return _create_client(); },
        _connection_identity(), _model_id.to_log_string(),
        std::string(qorv_core::enum_text(_model_id.provider)));
    auto typed = std::dynamic_pointer_cast<C>(client);
    if (!typed) throw qorv_core::RuntimeError("ClientManager returned a client of another type.");
    return {std::move(typed), tracked};
  }

  virtual std::shared_ptr<C> _create_client() = 0;

  // Runs `block(C&)` (a coroutine) with the client of this call. Ephemeral: a fresh client,
  // entered before and exited after, also on failure; the block's error always reaches the
  // caller. Persistent: the live retained client, left as it is afterwards. Either way the
  // call holds its client, so a concurrent release never frees it under the call.
  template <typename F>
  auto _get_client(F block) -> std::invoke_result_t<F&, C&> {
    return _get_client(std::move(block), [this] { return _create_client(); });
  }
  // The same, with the ephemeral lifecycle's client made by `make_fresh()` instead of
  // `_create_client()`: a host's model call over a client the host shares between calls,
  // while its other operations keep a client of their own.
  template <typename F, typename Make>
  auto _get_client(F block, Make make_fresh) -> std::invoke_result_t<F&, C&> {
    // A coroutine per lifecycle: a call's frame holds only the state its own lifecycle needs
    // through the call.
    if (!_is_ephemeral()) return _with_retained_client(std::move(block));
    return _with_fresh_client(std::move(block), std::move(make_fresh));
  }

  // A live client is used as it is; only a rebuild goes through the lock.
  template <typename F>
  auto _with_retained_client(F block) -> std::invoke_result_t<F&, C&> {
    std::shared_ptr<C> client = _client;
    if (needs_rebuild()) client = co_await _ensure_client();
    co_return co_await block(*client);
  }

  template <typename F, typename Make>
  auto _with_fresh_client(F block, Make make_fresh) -> std::invoke_result_t<F&, C&> {
    using TaskType = std::invoke_result_t<F&, C&>;
    using R = typename detail::task_result<TaskType>::type;
    std::shared_ptr<C> client = make_fresh();
    co_await enter(*client);
    std::exception_ptr error;
    // On the heap once it exists: the frame, which a stream holds for its whole life, keeps
    // only a pointer.
    std::unique_ptr<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    try {
      if constexpr (std::is_void_v<R>) {
        co_await block(*client);
        result = std::make_unique<bool>(true);
      } else {
        result = std::make_unique<R>(co_await block(*client));
      }
    } catch (...) {
      error = std::current_exception();
    }
    co_await exit(*client, error);  // its own failure takes the place of the block's
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

  // The live retained client, rebuilt first when released, closed or its manager is
  // shutting down; concurrent callers rebuild once.
  qorv_core::Task<std::shared_ptr<C>> _ensure_client() {
    if (_is_ephemeral()) {
      throw qorv_core::RuntimeError(
          "_ensure_client() must not be called in ephemeral mode; use _get_client() instead.");
    }
    if (needs_rebuild()) {
      auto guard = co_await _client_lock->scoped_lock();
      if (needs_rebuild()) {
        auto built = _build_client();  // a failure keeps the former state
        std::tie(_client, _client_is_managed) = std::move(built);
      }
    }
    co_return _client;
  }

  std::shared_ptr<C> _client;
  bool _client_is_managed = false;
  std::shared_ptr<qorv_core::AsyncMutex> _client_lock;

 private:
  bool needs_rebuild() {
    const ClientManager* manager = _client_is_managed ? client_config->manager().get() : nullptr;
    const bool manager_shutting_down = manager && (manager->is_closing() || manager->is_closed());
    return !_client || _client->is_closed() || manager_shutting_down;
  }

  static qorv_core::Task<void> enter(C& client) {
    if constexpr (requires { client.aenter(); }) {
      co_await client.aenter();
    }
  }
  // Without an exit of its own, leaving a fresh client closes it.
  static qorv_core::Task<void> exit(C& client, std::exception_ptr error) {
    if constexpr (requires { client.aexit(error); }) {
      (void)co_await client.aexit(error);
    } else {
      co_await client.close();
    }
  }
};

}  // namespace qorv_inference::client_management
