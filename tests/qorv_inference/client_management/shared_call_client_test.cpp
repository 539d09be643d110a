/*
 * Checks when SharedCallClient returns its stored client and when it runs the maker for a new one.
 * get() takes a flag for an explicit key, the name of an environment variable and a maker. With
 * the flag set, the variable plays no part once a client exists; without it, a changed variable
 * calls for a new client. The tests alter the real process environment between calls, and the
 * maker's counter tells a reuse from a rebuild.
 */
#include "qorv_inference/client_management/shared_call_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/testing/scoped_env.hpp"

namespace qorv_inference::client_management {
namespace shared_call_client_test {

struct Client {
  explicit Client(std::string key) : key(std::move(key)) {}
  std::string key;
};

constexpr qorv_clients::KeyVariable VARIABLE = "COHERE_API_KEY";

// Makes a client that records the variable as it read it, and counts how often it ran.
struct Maker {
  // A reference, so the count carries on although a fresh Maker is passed to each get().
  int& made;
  std::shared_ptr<Client> operator()() const {
    ++made;
    const char* value = std::getenv("COHERE_API_KEY");
    return std::make_shared<Client>(value ? value : "");
  }
};

TEST(SharedCallClient, WithAKeyTheCallsShareOneClientWhateverTheVariableHolds) {
  qorv_testing::ScopedEnv env("COHERE_API_KEY", "one");
  SharedCallClient<Client> slot;
  int made = 0;
  auto first = slot.get(true, VARIABLE, Maker{made});
  ::setenv("COHERE_API_KEY", "two", 1);
  auto second = slot.get(true, VARIABLE, Maker{made});
  EXPECT_EQ(made, 1);
  EXPECT_EQ(first, second);
}

TEST(SharedCallClient, WithoutAKeyItIsMadeAgainExactlyWhenTheVariableChanged) {
  qorv_testing::ScopedEnv env("COHERE_API_KEY", nullptr);
  SharedCallClient<Client> slot;
  int made = 0;
  struct Step {
    const char* value;  // nullptr: unset
    int made_after;
    const char* client_key;
  };
  // A repeated value leaves the count alone and a change raises it by one. The last step returns
  // to "two", already used for client 3, and still makes client 6: the slot keeps its latest
  // client, not one per value.
  const Step steps[] = {
      {nullptr, 1, ""},   {nullptr, 1, ""},  {"one", 2, "one"}, {"one", 2, "one"},
      {"two", 3, "two"},  {"", 4, ""},       {nullptr, 5, ""},  {"two", 6, "two"},
  };
  for (const Step& step : steps) {
    if (step.value) {
      ::setenv("COHERE_API_KEY", step.value, 1);
    } else {
      ::unsetenv("COHERE_API_KEY");
    }
    auto client = slot.get(false, VARIABLE, Maker{made});
    EXPECT_EQ(made, step.made_after) << (step.value ? step.value : "(unset)");
    EXPECT_EQ(client->key, step.client_key);
  }
}

TEST(SharedCallClient, AFailedMakeKeepsTheClientItHadAndACopyOrAResetStartsWithNone) {
  qorv_testing::ScopedEnv env("COHERE_API_KEY", "one");
  SharedCallClient<Client> slot;
  int made = 0;
  auto first = slot.get(false, VARIABLE, Maker{made});
  ::setenv("COHERE_API_KEY", "two", 1);
  // A maker that throws must leave the slot as it was. If the new value were recorded before the
  // make succeeded, going back to "one" would look like a change and build again.
  EXPECT_THROW(slot.get(false, VARIABLE, [] () -> std::shared_ptr<Client> {
    throw std::runtime_error("refused");
  }), std::runtime_error);
  ::setenv("COHERE_API_KEY", "one", 1);
  EXPECT_EQ(slot.get(false, VARIABLE, Maker{made}), first);  // kept, and still current
  EXPECT_EQ(made, 1);

  // The variable stays "one" from here on, so the two further builds come from the copy and the
  // reset. Holding first keeps its address from being reused, which makes the inequality checks
  // reliable.
  SharedCallClient<Client> copy(slot);
  EXPECT_NE(copy.get(false, VARIABLE, Maker{made}), first);
  EXPECT_EQ(made, 2);
  slot.reset();
  EXPECT_NE(slot.get(false, VARIABLE, Maker{made}), first);
  EXPECT_EQ(made, 3);
}

TEST(SharedCallClient, CallsOnManyThreadsAtOnceMakeOneClient) {
  qorv_testing::ScopedEnv env("COHERE_API_KEY", "one");
  SharedCallClient<Client> slot;
  // Atomic because several threads could be in the maker at once if the slot did not serialise
  // them.
  std::atomic<int> made{0};
  // Sized up front: the threads write to separate elements and the vector does not reallocate, so
  // no lock is needed.
  std::vector<std::shared_ptr<Client>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = slot.get(false, VARIABLE, [&made] {
        ++made;
        return std::make_shared<Client>("one");
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto& client : seen) EXPECT_EQ(client, seen.front());
}

}  // namespace shared_call_client_test
}  // namespace qorv_inference::client_management
