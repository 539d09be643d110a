#include "qorv_support/net/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace qorv_support::net {
namespace {

using Clock = std::chrono::steady_clock;

// Scopes register a deadline for their slot while they live. The registry reuses what ended
// scopes stored, but keeps none of their deadlines: rounds of more scopes than it keeps for
// reuse, each scope's deadline found for its own slot alone and gone with it.
TEST(DeadlineScope, RegistersItsDeadlineForItsSlotWhileItLives) {
  constexpr int SLOTS = 100;
  std::vector<boost::asio::cancellation_signal> signals(SLOTS);
  std::vector<std::weak_ptr<const Deadline>> ended;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::shared_ptr<const Deadline>> given;
    std::vector<std::optional<DeadlineScope>> scopes(SLOTS);
    for (int i = 0; i < SLOTS; ++i) {
      given.push_back(std::make_shared<Deadline>(Clock::time_point(std::chrono::seconds(i))));
      scopes[i].emplace(signals[i].slot(), given[i]);
    }
    for (int i = 0; i < SLOTS; ++i) EXPECT_EQ(deadline_of(signals[i].slot()), given[i]);
    {
      // A second scope on a slot: the newer deadline is the slot's while it lives.
      auto newer = std::make_shared<Deadline>(Clock::time_point(std::chrono::hours(1)));
      DeadlineScope again(signals[1].slot(), newer);
      EXPECT_EQ(deadline_of(signals[1].slot()), newer);
      ended.push_back(newer);
    }
    DeadlineScope unconnected(boost::asio::cancellation_slot(), given[0]);
    EXPECT_EQ(deadline_of(boost::asio::cancellation_slot()), nullptr);

    scopes.clear();
    for (int i = 0; i < SLOTS; ++i) EXPECT_EQ(deadline_of(signals[i].slot()), nullptr);
    for (const auto& d : given) ended.push_back(d);
    given.clear();
    for (const auto& d : ended) EXPECT_TRUE(d.expired());
  }
}

}  // namespace
}  // namespace qorv_support::net
