/*
 * Drives PersistentClientMixin through FakeInvoker, whose factory builds counting VendorClients in
 * place of a real provider client. With the default config a call builds, enters and exits a
 * client of its own; with PERSISTENT one client is kept across calls until release_resources(),
 * and the next call rebuilds it. Who closes a kept client depends on ownership: the invoker, a
 * ClientManager, or the caller who supplied the HTTP transport. A call returns the id of the
 * client that served it, which is its build number counted from 1, so the results show when a
 * client was reused.
 */
#include "qorv_inference/client_management/persistent_client_mixin.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_inference/client_management.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/scripted_run.hpp"

namespace qorv_inference::client_management {
namespace persistent_client_mixin_test {

namespace asio = boost::asio;
using qorv_core::Json;
using qorv_core::Task;
using schema::ClientConfig;
using schema::ClientLifecycle;
using namespace std::chrono_literals;

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A provider client with its own context operations, counting what happens to it.
struct VendorClient {
  int id = 0;
  int closes = 0, enters = 0, exits = 0, is_closed_reads = 0;
  bool closed = false;
  bool fail_enter = false;
  std::exception_ptr exit_error;
  int calls = 0;

  Task<void> aclose() {
    ++closes;
    closed = true;
    co_return;
  }
  bool is_closed() {
    ++is_closed_reads;
    return closed;
  }
  Task<void> aenter() {
    ++enters;
    if (fail_enter) throw std::runtime_error("enter failed");
    co_return;
  }
  Task<bool> aexit(std::exception_ptr e) {
    ++exits;
    exit_error = e;
    co_return true;  // claims to handle the error: it must still reach the caller
  }
  // The delay comes before the count and the reply, so a test can hold a call in flight while
  // another coroutine releases the client.
  Task<int> complete(std::chrono::milliseconds delay = 0ms) {
    if (delay.count() > 0) co_await pause(delay);
    ++calls;
    co_return id;
  }
};

using Hooked = HookedClient<VendorClient>;

class FakeInvoker : public PersistentClientMixin<Hooked> {
 public:
  FakeInvoker(std::shared_ptr<const ClientConfig> config, Json kwargs = {{"api_key", "sk-1"}},
              bool fail_enter = false)
      : fail_enter_(fail_enter) {
    // A null config means the defaults, which give the client-per-call behaviour.
    client_config = config ? std::move(config) : ClientConfig::create();
    client_kwargs = std::move(kwargs);
    _model_id = schema::ModelId::from_string("openai/gpt-5");
    // Must come last. Registration throws without client_config, and with a persistent config it
    // can call _create_client() right here. That virtual call reaches the override below because
    // this constructor body is already running, and by then created and fail_enter_ are
    // initialised.
    _register_client();
  }

  Task<int> call(std::chrono::milliseconds delay = 0ms) {
    // The delay is captured by value because call() is not a coroutine: its parameter is gone once
    // it returns the task, possibly before the callback runs.
    return _get_client([delay](Hooked& c) { return c->complete(delay); });
  }
  Task<void> failing_call() {
    return _get_client([](Hooked&) -> Task<void> {
      // Suspending first makes the error surface from a block that is already under way, not from
      // its first step.
      co_await pause(1ms);
      throw std::logic_error("provider said no");
    });
  }
  using PersistentClientMixin::_client_is_managed;
  using PersistentClientMixin::_ensure_client;

  std::vector<std::shared_ptr<VendorClient>> created;
  int builds() const { return static_cast<int>(created.size()); }

 protected:
  std::shared_ptr<Hooked> _create_client() override {
    auto raw = std::make_shared<VendorClient>();
    // Read before the push_back below, so the first client gets id 1 and sits at created[0].
    raw->id = builds() + 1;
    raw->fail_enter = fail_enter_;
    created.push_back(raw);
    return std::make_shared<Hooked>(raw);
  }

 private:
  bool fail_enter_;
};

// Passing with_http supplies a transport owned by the caller, and a client built on it is then not
// closed by the invoker. A null manager leaves the client to the invoker alone.
std::shared_ptr<const ClientConfig> persistent(std::shared_ptr<ClientManager> manager = nullptr,
                                               bool with_http = false) {
  return ClientConfig::create(
      {.lifecycle = ClientLifecycle::PERSISTENT,
       .http_client = with_http ? std::make_shared<qorv_support::http::Client>() : nullptr,
       .manager = std::move(manager)});
}

class PersistentClientMixinTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> t) {
    return qorv_testing::run_on(io, std::move(t));
  }
  void run(Task<void> t) { qorv_testing::run_on(io, std::move(t)); }
  asio::io_context io;
  qorv_core::LogCapture logs;
};

TEST_F(PersistentClientMixinTest, EphemeralBuildsEntersAndExitsOneClientPerCall) {
  FakeInvoker invoker(nullptr);
  EXPECT_EQ(invoker.builds(), 0);
  // With no kept client, reading, setting or ensuring one is refused, whereas release_resources()
  // simply has nothing to do and must not throw.
  EXPECT_THROW(invoker.client(), qorv_core::RuntimeError);
  EXPECT_THROW(invoker.set_client(std::make_shared<VendorClient>()), qorv_core::RuntimeError);
  EXPECT_THROW(run(invoker._ensure_client()), qorv_core::RuntimeError);
  run(invoker.release_resources());

  // Ids 1 and 2 show that the second call did not reuse the first client.
  EXPECT_EQ(run(invoker.call()), 1);
  EXPECT_EQ(run(invoker.call()), 2);
  for (const auto& c : invoker.created) {
    EXPECT_EQ(c->enters, 1);
    EXPECT_EQ(c->exits, 1);
    EXPECT_EQ(c->exit_error, nullptr);
  }

  // A failing block: one exit with its error, and the error reaches the caller although
  // the exit claimed to handle it.
  EXPECT_THROW(run(invoker.failing_call()), std::logic_error);
  auto failed = invoker.created.back();
  EXPECT_EQ(failed->exits, 1);
  EXPECT_NE(failed->exit_error, nullptr);

  // When entering fails, the block was never entered, so no matching exit is due.
  FakeInvoker no_entry(nullptr, {}, /*fail_enter=*/true);
  EXPECT_THROW(run(no_entry.call()), std::runtime_error);
  EXPECT_EQ(no_entry.created.back()->exits, 0);
}

TEST_F(PersistentClientMixinTest, PersistentOwnedClientIsClosedOnReleaseAndRebuilt) {
  FakeInvoker invoker(persistent());
  ASSERT_EQ(invoker.builds(), 1);  // built by the constructor
  auto first = invoker.created[0];
  EXPECT_EQ(invoker.client(), first);  // the raw client
  EXPECT_EQ(run(invoker.call()), 1);
  EXPECT_EQ(run(invoker.call()), 1);
  EXPECT_EQ(first->enters, 0);  // kept clients are not entered per call

  run(invoker.release_resources());
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(invoker.client(), nullptr);
  run(invoker.release_resources());  // nothing retained: nothing closed
  EXPECT_EQ(first->closes, 1);
  // Release does not end the invoker's use: the next call builds client 2 on demand.
  EXPECT_EQ(run(invoker.call()), 2);
  EXPECT_EQ(invoker.builds(), 2);

  // A retained client that reports closed is dropped, not closed again, and replaced.
  invoker.created[1]->closed = true;
  run(invoker.release_resources());
  EXPECT_EQ(invoker.created[1]->closes, 0);
  EXPECT_EQ(run(invoker.call()), 3);
}

TEST_F(PersistentClientMixinTest, CallerOwnedTransportIsDroppedNotClosed) {
  FakeInvoker invoker(persistent(nullptr, /*with_http=*/true));
  auto first = invoker.created[0];
  // Construction may already have read the state, so the check below compares with this baseline
  // and not with zero.
  const int reads = first->is_closed_reads;
  run(invoker.release_resources());
  EXPECT_EQ(first->closes, 0);
  EXPECT_EQ(first->is_closed_reads, reads);  // not even asked
  EXPECT_EQ(invoker.client(), nullptr);
  EXPECT_EQ(run(invoker.call()), 2);
}

TEST_F(PersistentClientMixinTest, ManagedClientIsLeftToItsManagerThenRebuiltUntracked) {
  auto manager = std::make_shared<ClientManager>();
  auto config = persistent(manager);
  // Both invokers have the same config, model id and client_kwargs, so b adopts the client that a
  // had built. That is why b's call below returns 1 although b built nothing.
  FakeInvoker a(config), b(config);
  EXPECT_EQ(b.builds(), 0);  // shared: the manager built it through a's factory
  EXPECT_EQ(run(b.call()), 1);
  EXPECT_TRUE(a._client_is_managed);

  // Closing here would pull the client from under b, which still holds it. The debug message is
  // the sign that release was skipped on purpose.
  run(a.release_resources());
  EXPECT_EQ(a.created[0]->closes, 0);
  EXPECT_EQ(logs.texts("qorv_inference.client_management.persistent_client_mixin",
                       qorv_core::LogLevel::DEBUG),
            std::vector<std::string>{"Skipping release_resources for openai/gpt-5: client is "
                                     "tracked by a ClientManager."});

  run(manager->release_resources());
  EXPECT_EQ(a.created[0]->closes, 1);
  EXPECT_EQ(run(a.call()), 2);  // manager closed: a new, untracked client
  EXPECT_FALSE(a._client_is_managed);
  run(a.release_resources());
  // An untracked client belongs to the invoker again, so release closes it. It is a's second
  // build, hence index 1.
  EXPECT_EQ(a.created[1]->closes, 1);
}

TEST_F(PersistentClientMixinTest, ManagerClosedBeforeConstruction) {
  for (bool with_http : {false, true}) {
    auto manager = std::make_shared<ClientManager>();
    run(manager->release_resources());
    // With its manager already closed, the invoker builds a client of its own, and the ordinary
    // ownership rule applies: release closes it unless the transport is the caller's.
    FakeInvoker invoker(persistent(manager, with_http));
    EXPECT_FALSE(invoker._client_is_managed);
    run(invoker.release_resources());
    EXPECT_EQ(invoker.created[0]->closes, with_http ? 0 : 1) << with_http;
  }
}

TEST_F(PersistentClientMixinTest, SettingTheClient) {
  FakeInvoker invoker(persistent());
  auto raw = std::make_shared<VendorClient>();
  invoker.set_client(raw);  // wrapped
  EXPECT_EQ(invoker.client(), raw);
  auto hooked = std::make_shared<Hooked>(std::make_shared<VendorClient>());
  invoker.set_client(hooked);  // stored as is
  // client() hands out the raw client even when a wrapper was stored, so the comparison is with
  // raw_client().
  EXPECT_EQ(invoker.client(), hooked->raw_client());
  EXPECT_EQ(invoker.created[0]->closes, 0);  // the former client is left alone
}

TEST_F(PersistentClientMixinTest, ConcurrentCallsRebuildOnceAndInFlightCallsOutliveRelease) {
  FakeInvoker invoker(persistent());
  // Emptying the slot first makes the five calls below start without a client and have to agree on
  // one rebuild.
  run(invoker.release_resources());
  std::vector<int> seen;
  // The closure is a named local because a lambda coroutine reads its captures through the closure
  // object, which must outlive the spawned calls.
  auto one = [&]() -> Task<void> { seen.push_back(co_await invoker.call(10ms)); };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, one(), asio::detached);
  io.restart();
  io.run_for(5s);
  // One build by the constructor and one rebuild make 2, so the five answers are all 2.
  EXPECT_EQ(invoker.builds(), 2);
  EXPECT_EQ(seen, std::vector<int>(5, 2));

  // A release while a call is in flight: the call keeps its client alive and finishes.
  int result = 0;
  // Spawned before the release so that it picks up client 2 first. The lambda itself is passed,
  // not its task, so co_spawn keeps the closure for as long as the coroutine runs.
  asio::co_spawn(
      io, [&]() -> Task<void> { result = co_await invoker.call(30ms); }, asio::detached);
  asio::co_spawn(io, invoker.release_resources(), asio::detached);
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(result, 2);
  // The overlapping call does not prevent the close or repeat it.
  EXPECT_EQ(invoker.created[1]->closes, 1);
  EXPECT_EQ(invoker.client(), nullptr);
}

TEST_F(PersistentClientMixinTest, RegistrationNeedsAConfig) {
  // Leaves client_config unset, and reg() opens the protected registration to the test. The
  // factory may return null since no client is used here.
  struct Unconfigured : PersistentClientMixin<Hooked> {
    void reg() { _register_client(); }
    std::shared_ptr<Hooked> _create_client() override { return nullptr; }
  };
  Unconfigured u;
  try {
    u.reg();
    ADD_FAILURE() << "registered";
  } catch (const qorv_core::RuntimeError& e) {
    EXPECT_EQ(e.message(),
              "_register_client() must be called after super().__init__(), which sets "
              "self.client_config.");
  }
}

}  // namespace persistent_client_mixin_test
}  // namespace qorv_inference::client_management
