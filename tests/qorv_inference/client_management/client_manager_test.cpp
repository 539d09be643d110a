/*
 * Exercises how a client manager shares, rebuilds and releases clients, and which client
 * configurations are accepted. Most tests call get_or_create with a fixture factory that builds
 * fake clients and records them in creation order, so a test can script a client's close and then
 * count the calls. Coroutines such as release_resources run on the fixture's io_context, either
 * through run() or by co_spawn when a test needs overlap or cancellation. Log text is captured as
 * well, since several tests compare messages word for word.
 */
#include "qorv_inference/client_management/client_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "qorv_core/logging.hpp"
#include "qorv_core/task_group.hpp"
#include "qorv_inference/schema/config.hpp"
#include "tests/testing/scripted_run.hpp"

namespace qorv_inference::client_management {
namespace {

namespace asio = boost::asio;
using qorv_core::Json;
using qorv_core::Task;
using schema::ClientConfig;
using schema::ClientLifecycle;
using namespace std::chrono_literals;

// Has to equal the logger name the manager writes under, because logs.texts() is asked for the
// entries of this logger and compared as a whole list.
constexpr const char* LOGGER = "qorv_inference.client_management.client_manager";

struct FakeClient : ManagedClient {
  std::string name;
  // Counts attempts, not successes: it goes up before the delay and the failure check, so an
  // interrupted or throwing close is included.
  int closes = 0;
  bool closed = false;
  // Number of coming closes that throw. With 2, the first two closes fail and the third succeeds.
  int failures_left = 0;
  std::chrono::milliseconds close_delay{0};

  explicit FakeClient(std::string n) : name(std::move(n)) {}
  Task<void> close() override {
    ++closes;
    // The wait suspends the coroutine without blocking the thread, so another release can start
    // meanwhile, and a cancellation arriving here ends close() before closed is set.
    if (close_delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, close_delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (failures_left > 0) {
      --failures_left;
      throw qorv_core::RuntimeError("close of " + name + " failed");
    }
    closed = true;
  }
  bool is_closed() override { return closed; }
};

class ClientManagerTest : public ::testing::Test {
 protected:
  // Builds a new config object on each call. Sharing goes by the object and not by its fields, so
  // calling this twice gives two separate configs on one manager.
  std::shared_ptr<const ClientConfig> persistent() {
    return ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
  }
  // A factory that counts creations and keeps what it made.
  ClientManager::Factory factory(std::string prefix = "c") {
    // Captures the fixture by pointer, so the factory must not outlive the test. Names follow the
    // index in made: the first client is c0, the second c1, which is what the expected log texts
    // rely on.
    return [this, prefix] {
      auto c = std::make_shared<FakeClient>(prefix + std::to_string(made.size()));
      made.push_back(c);
      return c;
    };
  }
  // An exception thrown by the task comes out of this call, which lets tests wrap it in
  // EXPECT_THROW or try/catch.
  void run(Task<void> t) { qorv_testing::run_on(io, std::move(t)); }

  // Declared first and therefore destroyed last, after the manager and the clients that ran on it.
  asio::io_context io;
  std::shared_ptr<ClientManager> manager = std::make_shared<ClientManager>();
  std::vector<std::shared_ptr<FakeClient>> made;
  qorv_core::LogCapture logs;
  const Json key_a = {{"api_key", "sk-a"}, {"base_url", "https://a"}};
};

TEST_F(ClientManagerTest, SharesOneClientPerConfigAndProvider) {
  auto config = persistent();
  auto [first, tracked] = manager->get_or_create(config, factory(), key_a, "openai/gpt-5");
  EXPECT_TRUE(tracked);
  // Same config and provider (read from the log text), identity in another key order.
  auto [again, tracked_again] = manager->get_or_create(
      config, factory(), Json{{"base_url", "https://a"}, {"api_key", "sk-a"}}, "openai/gpt-4.1");
  // gpt-5 and gpt-4.1 are different models, but both log texts yield the provider openai, so the
  // client is shared.
  EXPECT_EQ(again, first);
  EXPECT_TRUE(tracked_again);
  // Another provider of the same config; another config object with equal fields.
  auto [other_provider, t1] = manager->get_or_create(config, factory(), key_a, "anthropic:claude");
  auto [other_config, t2] = manager->get_or_create(persistent(), factory(), key_a, "openai/gpt-5");
  EXPECT_NE(other_provider, first);
  EXPECT_NE(other_config, first);
  // Three creations for four calls: the first client, the one for anthropic and the one for the
  // second config. The repeated call did not run the factory.
  EXPECT_EQ(made.size(), 3u);
  // An explicit provider wins over the log text.
  auto [explicit_provider, t3] =
      manager->get_or_create(config, factory(), key_a, "anthropic:claude", "openai");
  EXPECT_EQ(explicit_provider, first);
}

TEST_F(ClientManagerTest, AnotherIdentityForTheSameConfigIsRefusedWithoutLeakingIt) {
  auto config = persistent();
  manager->get_or_create(config, factory(), key_a, "openai/gpt-5");
  try {
    manager->get_or_create(config, factory(), Json{{"api_key", "sk-b"}, {"base_url", "https://a"}},
                           "openai/gpt-5");
    ADD_FAILURE() << "accepted";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(e.message(),
              "ClientConfig reused across invokers with different connection identity. Build one "
              "ClientConfig per distinct api_key/base_url.");
  }
  EXPECT_EQ(made.size(), 1u);
  // Both keys start with this prefix, so one search covers the stored identity and the refused
  // one.
  EXPECT_FALSE(logs.contains("sk-"));
}

TEST_F(ClientManagerTest, ClosedClientIsRebuiltAndDeadConfigNeverMatches) {
  auto config = persistent();
  auto [first, _] = manager->get_or_create(config, factory(), key_a, "openai/gpt-5");
  // Sets the flag directly instead of calling close(), imitating a client closed behind the
  // manager's back; closes therefore stays 0.
  made[0]->closed = true;
  auto [rebuilt, tracked] = manager->get_or_create(config, factory(), key_a, "openai/gpt-5");
  EXPECT_NE(rebuilt, first);
  EXPECT_TRUE(tracked);
  EXPECT_EQ(made[0]->closes, 0);  // not closed again
  EXPECT_EQ(logs.texts(LOGGER, qorv_core::LogLevel::DEBUG),
            std::vector<std::string>{"Rebuilding closed manager-tracked client for openai/gpt-5."});

  // A config that is gone leaves its client tracked (and closed on release), never handed out.
  config.reset();
  auto fresh = persistent();
  auto [for_fresh, t] = manager->get_or_create(fresh, factory(), key_a, "openai/gpt-5");
  EXPECT_NE(for_fresh, rebuilt);
  run(manager->release_resources());
  // made[1] belongs to the config that was reset and made[2] to the fresh one; release reaches
  // both, so a client does not need a living config to be closed.
  EXPECT_EQ(made[1]->closes, 1);
  EXPECT_EQ(made[2]->closes, 1);
  EXPECT_TRUE(manager->is_closed());
}

TEST_F(ClientManagerTest, ReleaseClosesEachOnceAndFallsBackAfterwards) {
  auto config = persistent();
  manager->get_or_create(config, factory(), key_a, "openai/gpt-5");
  manager->get_or_create(persistent(), factory(), key_a, "openai/gpt-5");
  run(manager->release_resources());
  run(manager->release_resources());  // closed: nothing more
  EXPECT_EQ(made[0]->closes, 1);
  EXPECT_EQ(made[1]->closes, 1);

  // A closed manager still runs the factory, giving made[2], and does not return the closed c0
  // although the config is the same. The false flag tells the caller that closing it is now their
  // job.
  auto [fallback, tracked] = manager->get_or_create(config, factory(), key_a, "openai/gpt-5");
  EXPECT_FALSE(tracked);
  EXPECT_EQ(fallback, made[2]);
  EXPECT_EQ(logs.texts(LOGGER, qorv_core::LogLevel::WARNING),
            std::vector<std::string>{
                "ClientManager is closed or closing; falling back to unmanaged client for "
                "openai/gpt-5. This client will not be tracked; call release_resources() on its "
                "invoker directly."});
}

TEST_F(ClientManagerTest, FailedClosesStayTrackedAndAreRetried) {
  manager->get_or_create(persistent(), factory(), key_a, "openai/gpt-5");
  manager->get_or_create(persistent(), factory(), key_a, "openai/gpt-5");
  manager->get_or_create(persistent(), factory(), key_a, "openai/gpt-5");
  // Plan over three releases: c0 fails once, c1 never, c2 twice. The first release thus has two
  // failures, the second one and the third none.
  made[0]->failures_left = 1;
  made[2]->failures_left = 2;

  try {
    run(manager->release_resources());
    ADD_FAILURE() << "no error";
  } catch (const qorv_core::ExceptionGroup& group) {
    EXPECT_EQ(group.message(), "Failed to close one or more managed clients");
    EXPECT_EQ(group.exceptions().size(), 2u);
  }
  // After a failed release the manager is in neither state, which is what allows the next release
  // to try again.
  EXPECT_FALSE(manager->is_closed());
  EXPECT_FALSE(manager->is_closing());
  // ElementsAre also checks order: c0 is reported before c2, as they were created.
  EXPECT_THAT(logs.texts(LOGGER, qorv_core::LogLevel::WARNING),
              ::testing::ElementsAre(
                  "Failed to close a client tracked by ClientManager (RuntimeError: close of c0 "
                  "failed).",
                  "Failed to close a client tracked by ClientManager (RuntimeError: close of c2 "
                  "failed)."));

  // Only the failed ones are closed again; a single failure is raised as itself.
  EXPECT_THROW(run(manager->release_resources()), qorv_core::RuntimeError);
  EXPECT_EQ(made[0]->closes, 2);
  EXPECT_EQ(made[1]->closes, 1);
  EXPECT_EQ(made[2]->closes, 2);
  run(manager->release_resources());
  // Two failed attempts plus the successful third; only now does the manager count as closed.
  EXPECT_EQ(made[2]->closes, 3);
  EXPECT_TRUE(manager->is_closed());
}

TEST_F(ClientManagerTest, ConcurrentReleasesWaitAndCloseOnce) {
  manager->get_or_create(persistent(), factory(), key_a, "openai/gpt-5");
  made[0]->close_delay = 30ms;
  int finished = 0;
  // The coroutine reaches its captures through this lambda object, so the lambda must stay alive
  // until both runs finish. A temporary lambda here would leave them dangling.
  auto release = [&]() -> Task<void> {
    co_await manager->release_resources();
    ++finished;
  };
  asio::co_spawn(io, release(), asio::detached);
  asio::co_spawn(io, release(), asio::detached);
  // Five seconds is only an upper limit: run_for returns as soon as no work is left, and a release
  // that hangs fails the count below instead of blocking the test.
  io.run_for(5s);
  // The detached handler drops exceptions, so this counter is the proof that both releases
  // returned normally.
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(made[0]->closes, 1);
}

TEST_F(ClientManagerTest, CancelledReleaseLeavesEverythingTracked) {
  manager->get_or_create(persistent(), factory(), key_a, "openai/gpt-5");
  manager->get_or_create(persistent(), factory(), key_a, "openai/gpt-5");
  // Far longer than the run times below, so the release is sure to be stuck in this close when
  // cancelled, and ended can't become true by the delay running out.
  made[1]->close_delay = 10s;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(
      io, manager->release_resources(),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  io.run_for(50ms);
  EXPECT_TRUE(manager->is_closing());
  // Coroutines started by co_spawn react only to terminal cancellation by default. The signal is
  // emitted between two runs of the io_context on the same thread, so it can't race with the
  // coroutine; the effect shows in the next run_for.
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(1s);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(manager->is_closing());
  EXPECT_FALSE(manager->is_closed());
  // Without this the retry would wait the full ten seconds.
  made[1]->close_delay = 0ms;
  run(manager->release_resources());
  EXPECT_EQ(made[0]->closes, 2);  // closed during the cancelled release, closed again
  // The cancelled attempt counts too, as closes is raised before the wait.
  EXPECT_EQ(made[1]->closes, 2);
  EXPECT_TRUE(manager->is_closed());
}

TEST_F(ClientManagerTest, ContextFormReleasesOnExit) {
  manager->get_or_create(persistent(), factory(), key_a, "openai/gpt-5");
  EXPECT_EQ(qorv_testing::run_on(io, manager->aenter()), manager.get());
  // The release also happens when the block ended with an error. That error is not raised again by
  // aexit, or it would escape run() and fail the test.
  run(manager->aexit(std::make_exception_ptr(std::runtime_error("block"))));
  EXPECT_EQ(made[0]->closes, 1);
  EXPECT_TRUE(manager->is_closed());
}

TEST(ClientConfig, OwnershipRuleAndIdentity) {
  auto manager = std::make_shared<ClientManager>();
  const char* message =
      "client_config with an injected `http_client` or `manager` requires "
      "lifecycle=ClientLifecycle.PERSISTENT; ephemeral ownership would close a client it does "
      "not own.";
  try {
    // Leaving out lifecycle means ephemeral, which can't be combined with an injected manager.
    ClientConfig::create({.manager = manager});
    ADD_FAILURE() << "accepted";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(e.message(), message);
  }
  auto defaults = ClientConfig::create();
  EXPECT_EQ(defaults->lifecycle(), ClientLifecycle::EPHEMERAL);
  EXPECT_FALSE(defaults->http_client());
  EXPECT_FALSE(defaults->manager());
  EXPECT_NO_THROW(ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT}));
  EXPECT_NO_THROW(
      ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager}));

  EXPECT_EQ(ClientConfig::from_json(Json{{"lifecycle", "persistent"}})->lifecycle(),
            ClientLifecycle::PERSISTENT);
  EXPECT_THROW(ClientConfig::from_json(Json{{"lifecycle", "forever"}}), qorv_core::ValueError);
  // A key that from_json does not accept raises an error instead of being ignored.
  EXPECT_THROW(ClientConfig::from_json(Json{{"timeout", 3}}), qorv_core::ValueError);

  // Equal fields, two configurations: distinct keys.
  auto a = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT});
  auto b = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT});
  // The set orders shared_ptr by address, so the second a is a duplicate while b counts separately
  // despite equal fields.
  std::set<std::shared_ptr<const ClientConfig>> keys{a, b, a};
  EXPECT_EQ(keys.size(), 2u);
}

// Keys held as Secrets are compared by their real values: in JSON every Secret is the same mask,
// which once let a config built for one key hand its client to another.
TEST_F(ClientManagerTest, SecretKeysTellConnectionsApart) {
  auto config = persistent();
  const qorv_core::Secret one("sk-one"), two("sk-two");
  const ConnectionIdentity first{{"api_key", one}, {"base_url", "https://a"}};
  auto [client, tracked] = manager->get_or_create(config, factory(), first, "openai/gpt-5");
  EXPECT_TRUE(tracked);
  // A separate Secret object with the same value, listed in another key order, must still match.
  const ConnectionIdentity same_key{{"base_url", "https://a"},
                                    {"api_key", qorv_core::Secret("sk-one")}};
  EXPECT_EQ(manager->get_or_create(config, factory(), same_key, "openai/gpt-5").first, client);
  const ConnectionIdentity other_key{{"api_key", two}, {"base_url", "https://a"}};
  EXPECT_THROW(manager->get_or_create(config, factory(), other_key, "openai/gpt-5"),
               qorv_core::ValueError);
  // A Secret that went through JSON is only its mask: refused instead of compared.
  const Json masked = {{"api_key", one}, {"base_url", "https://a"}};
  EXPECT_THROW(manager->get_or_create(config, factory(), masked, "openai/gpt-5"),
               qorv_core::ValueError);
  // Both refusals happened without running the factory.
  EXPECT_EQ(made.size(), 1u);
}

}  // namespace
}  // namespace qorv_inference::client_management
