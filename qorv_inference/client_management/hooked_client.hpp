// Gives any provider client the ManagedClient shape: closed exactly once through a teardown
// hook, chosen from the client's own close operation unless one is given.
//
//   struct VendorClient {
//     qorv_core::Task<int> list_models() { co_return 3; }
//     void close() {}
//   };
//
//   namespace cm = qorv_inference::client_management;
//   auto hooked =
//       std::make_shared<cm::HookedClient<VendorClient>>(std::make_shared<VendorClient>());
//   int models = co_await (*hooked)->list_models();  // the raw client's own operations
//   co_await hooked->close();  // the vendor's close(), on a worker thread if it blocks
//
//   cm::HookedClient<VendorClient> borrowed(std::make_shared<VendorClient>(),
//                                           cm::noop_hook<VendorClient>);
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/worker_pool.hpp"
#include "qorv_inference/client_management/managed_client.hpp"

namespace qorv_inference::client_management {

// Closes one client. Hooks written as plain callables are adapted by to_teardown_hook.
template <typename T>
using TeardownHook = std::function<qorv_core::Task<void>(T& client)>;

namespace detail {

template <typename R>
struct is_task : std::false_type {};
template <typename R>
struct is_task<qorv_core::Task<R>> : std::true_type {};
template <typename R>
inline constexpr bool is_task_v = is_task<std::remove_cvref_t<R>>::value;

template <typename R>
struct task_result {
  using type = void;
};
template <typename R>
struct task_result<qorv_core::Task<R>> {
  using type = R;
};

// The class's own name, without namespaces or template arguments' clutter at the front.
std::string short_type_name(const std::type_info& type);

template <typename F>
qorv_core::Task<void> await_if_task(F&& call) {
  using R = std::invoke_result_t<F>;
  if constexpr (is_task_v<R>) {
    co_await std::forward<F>(call)();
  } else {
    (void)std::forward<F>(call)();
  }
}

}  // namespace detail

template <typename T>
concept HasAclose = requires(T& c) {
  c.aclose();
};
template <typename T>
concept HasClose = requires(T& c) {
  c.close();
};
template <typename T>
concept HasCoroutineClose = HasClose<T> && detail::is_task_v<decltype(std::declval<T&>().close())>;

// Calls the client's aclose() on the event loop, awaiting what it returns when it is a task.
template <HasAclose T>
qorv_core::Task<void> async_aclose_hook(T& client) {
  co_await detail::await_if_task([&client] { return client.aclose(); });
}

// Calls the client's close() on the event loop, awaiting what it returns when it is a task.
template <HasClose T>
qorv_core::Task<void> async_close_hook(T& client) {
  co_await detail::await_if_task([&client] { return client.close(); });
}

// Runs a blocking close() on a worker thread without stalling the loop; a task it returns
// is then awaited on the loop.
template <HasClose T>
qorv_core::Task<void> sync_close_hook(T& client) {
  using R = decltype(client.close());
  if constexpr (std::is_void_v<R>) {
    auto run = qorv_core::asyncify([&client] { client.close(); });
    auto task = run();
    co_await std::move(task);
  } else {
    auto returned = std::make_shared<std::optional<R>>();
    auto run = qorv_core::asyncify([&client, returned] { returned->emplace(client.close()); });
    auto task = run();
    co_await std::move(task);
    if constexpr (detail::is_task_v<R>) co_await std::move(**returned);
  }
}

// Does nothing: for a client the caller owns or that holds nothing to release.
template <typename T>
void noop_hook(T& /*client*/) {}

// A teardown hook from any callable taking the client; a task it returns is awaited.
template <typename T, typename F>
TeardownHook<T> to_teardown_hook(F hook) {
  if constexpr (std::is_convertible_v<F, TeardownHook<T>> &&
                detail::is_task_v<std::invoke_result_t<F&, T&>>) {
    return TeardownHook<T>(std::move(hook));
  } else {
    return [hook = std::move(hook)](T& client) -> qorv_core::Task<void> {
      co_await detail::await_if_task([&] { return hook(client); });
    };
  }
}

[[noreturn]] void throw_no_standard_close(const std::type_info& type);

// aclose() first, then a coroutine close(), then a blocking close(); ValueError otherwise.
template <typename T>
TeardownHook<T> resolve_default_teardown_hook(const T& client) {
  if constexpr (HasAclose<T>) {
    return [](T& c) { return async_aclose_hook(c); };
  } else if constexpr (HasCoroutineClose<T>) {
    return [](T& c) { return async_close_hook(c); };
  } else if constexpr (HasClose<T>) {
    return [](T& c) { return sync_close_hook(c); };
  } else {
    throw_no_standard_close(typeid(client));
  }
}

template <typename T>
concept HasIsClosedFlag = requires {
  requires std::is_same_v<decltype(T::is_closed), bool>;
};
template <typename T>
concept HasIsClosedCall = requires(T& c) {
  c.is_closed();
};
template <typename T>
concept HasAenter = requires(T& c) {
  c.aenter();
};
template <typename T>
concept HasAexit = requires(T& c, std::exception_ptr e) {
  c.aexit(e);
};

// Not thread-safe: used from one executor, as every client of the SDK.
template <typename T>
class HookedClient final : public ManagedClient {
 public:
  // The hook comes from the client's own close operation; ValueError when it has none.
  explicit HookedClient(std::shared_ptr<T> raw)
      : raw_client_(std::move(raw)), _teardown(resolve_default_teardown_hook<T>(*raw_client_)) {}
  // Used as given, whatever the client offers.
  template <typename F>
  HookedClient(std::shared_ptr<T> raw, F teardown)
      : raw_client_(std::move(raw)), _teardown(to_teardown_hook<T>(std::move(teardown))) {}

  const std::shared_ptr<T>& raw_client() const { return raw_client_; }
  // The raw client's own operations.
  T* operator->() const { return raw_client_.get(); }

  // Runs the hook once; concurrent closers wait for the first and then return. A failing
  // hook leaves the wrapper open, so the next close() tries again.
  qorv_core::Task<void> close() override {
    if (_closed) co_return;
    auto guard = co_await _close_lock.scoped_lock();
    if (_closed) co_return;
    co_await _teardown(*raw_client_);
    _closed = true;
  }

  // True once closed here, else what the raw client reports of itself: a boolean flag, or
  // a boolean from a plain is_closed() (a throw or another result counts as open). A
  // coroutine is_closed() is never called: this must not suspend.
  bool is_closed() override {
    if (_closed) return true;
    if constexpr (HasIsClosedFlag<T>) {
      return raw_client_->is_closed;
    } else if constexpr (HasIsClosedCall<T>) {
      using R = decltype(raw_client_->is_closed());
      if constexpr (detail::is_task_v<R>) {
        return false;
      } else {
        try {
          if constexpr (std::is_same_v<std::remove_cvref_t<R>, bool>) {
            return raw_client_->is_closed();
          } else {
            (void)raw_client_->is_closed();
            return false;
          }
        } catch (const qorv_core::CancelledError&) {
          throw;
        } catch (const std::exception&) {
          return false;
        }
      }
    } else {
      return false;
    }
  }

  // Enters the raw client's own context when it has one; yields the wrapper.
  qorv_core::Task<HookedClient*> aenter() {
    if constexpr (HasAenter<T>) {
      co_await detail::await_if_task([this] { return raw_client_->aenter(); });
    }
    co_return this;
  }

  // With a raw exit: calls it once with the block's error and counts it as the close (no
  // hook), answering what it answers. Without: closes through the hook; answers none, so an
  // error of the block is never suppressed.
  qorv_core::Task<std::optional<bool>> aexit(std::exception_ptr error) {
    if constexpr (HasAexit<T>) {
      auto guard = co_await _close_lock.scoped_lock();
      if (_closed) co_return std::nullopt;
      using R = decltype(raw_client_->aexit(error));
      using V = typename detail::task_result<std::remove_cvref_t<R>>::type;
      if constexpr (std::is_void_v<V>) {
        co_await raw_client_->aexit(error);
        _closed = true;
        co_return std::nullopt;
      } else {
        auto answer = co_await raw_client_->aexit(error);
        _closed = true;
        if constexpr (std::is_same_v<V, std::optional<bool>>) {
          co_return answer;
        } else {
          co_return static_cast<bool>(answer);
        }
      }
    } else {
      co_await close();
      co_return std::nullopt;
    }
  }

 private:
  std::shared_ptr<T> raw_client_;
  TeardownHook<T> _teardown;
  bool _closed = false;
  qorv_core::AsyncMutex _close_lock;
};

}  // namespace qorv_inference::client_management
