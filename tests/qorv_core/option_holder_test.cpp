// The holder on its own, instantiated at global scope as a layer below invoker_core does:
// an empty holder reads as T{} (or the default its type declares), copies are apart, and a
// moved-from optional stays engaged unless the holder's moves pass the pointer on.
#include "qorv_core/option_holder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "qorv_core/option_holder_detail.hpp"

namespace option_holder_core_test {
using Held = std::optional<std::string>;
using Holder = qorv_core::OptionHolder<Held>;
using EmptyingHolder = qorv_core::OptionHolder<Held, qorv_core::MovedFrom::EMPTY>;
// A variant whose default is not its first alternative's value.
using Choice = std::variant<int, std::string>;
}  // namespace option_holder_core_test

template <>
struct qorv_core::OptionHolderEmpty<option_holder_core_test::Choice> {
  static option_holder_core_test::Choice make() { return std::string("dflt"); }
};

QORV_CORE_OPTION_HOLDER_INSTANTIATE(option_holder_core_test::Held)
QORV_CORE_OPTION_HOLDER_INSTANTIATE_MOVED_FROM(option_holder_core_test::Held, EMPTY)
QORV_CORE_OPTION_HOLDER_INSTANTIATE(option_holder_core_test::Choice)

namespace option_holder_core_test {

TEST(CoreOptionHolder, EmptyReadsAsAnAbsentOptionalAndWritesOnDemand) {
  Holder h;
  EXPECT_FALSE(h);
  EXPECT_FALSE(h.has_value());
  EXPECT_EQ(h.get(), std::nullopt);
  h.get() = "x";
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "x");
  EXPECT_EQ(h->size(), 1U);
}

TEST(CoreOptionHolder, EmptyReadsAsTheTypesDeclaredDefault) {
  const qorv_core::OptionHolder<Choice> empty;
  EXPECT_EQ(std::get<std::string>(empty.get()), "dflt");
  qorv_core::OptionHolder<Choice> copy = empty;
  EXPECT_EQ(std::get<std::string>(copy.get()), "dflt");
  // A write starts from the default, not from T{}.
  qorv_core::OptionHolder<Choice> written;
  std::get<std::string>(written.get()) += "!";
  EXPECT_EQ(std::get<std::string>(written.get()), "dflt!");
  qorv_core::OptionHolder<Choice> given = 7;
  EXPECT_EQ(std::get<int>(given.get()), 7);
}

TEST(CoreOptionHolder, ConvertsFromTheValueAndCopiesApart) {
  Holder a = std::string("abc");
  Holder b = a;
  b.get() = "other";
  EXPECT_EQ(a.value(), "abc");
  EXPECT_EQ(b.value(), "other");
  a = b;
  EXPECT_EQ(a.value(), "other");
  const Holder& same = a;
  a = same;
  EXPECT_EQ(a.value(), "other");
}

TEST(CoreOptionHolder, MovedFromOptionalStaysEngaged) {
  Holder a = std::string("abc");
  Holder b = std::move(a);
  EXPECT_EQ(b.value(), "abc");
  EXPECT_TRUE(a.has_value());  // NOLINT(bugprone-use-after-move)
  Holder c;
  c = std::move(b);
  EXPECT_EQ(c.value(), "abc");
  const Holder empty;
  Holder d = empty;
  EXPECT_FALSE(d);
}

// Containers move such holders instead of copying them only when the moves cannot throw.
static_assert(std::is_nothrow_move_constructible_v<EmptyingHolder>);
static_assert(std::is_nothrow_move_assignable_v<EmptyingHolder>);

TEST(CoreOptionHolder, MovedFromEmptyingHolderReadsAsEmpty) {
  EmptyingHolder a = std::string("abc");
  EmptyingHolder b = std::move(a);
  EXPECT_EQ(b.value(), "abc");
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move)
  EmptyingHolder c = std::string("old");
  c = std::move(b);
  EXPECT_EQ(c.value(), "abc");
  EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move): not given the old value back
  EmptyingHolder& same = c;
  c = std::move(same);
  EXPECT_EQ(c.value(), "abc");
  EmptyingHolder d = c;
  d.get() = "other";
  EXPECT_EQ(c.value(), "abc");
  EmptyingHolder e = std::move(a);  // an empty one moves on empty
  EXPECT_FALSE(e);
}

}  // namespace option_holder_core_test
