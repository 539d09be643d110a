// A type named through dependent_t is resolved where the template is used, not where it is
// defined: the template below names a type that is complete only after it.
#include "qorv_core/dependent_type.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

struct CompletedLater;

template <typename On>
int size_of_completed_later() {
  return static_cast<int>(sizeof(qorv_core::dependent_t<On, CompletedLater>));
}

struct CompletedLater {
  char bytes[3];
};

static_assert(std::is_same_v<qorv_core::dependent_t<int, CompletedLater>, CompletedLater>);

TEST(DependentType, IsResolvedWhereTheTemplateIsUsed) {
  EXPECT_EQ(size_of_completed_later<int>(), 3);
}

}  // namespace
