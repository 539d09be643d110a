#include "qorv_support/crypto/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace uuid_test {

// The canonical form with the version (4) and variant (10xx) bits set, and fresh each draw.
TEST(Uuid4, IsCanonicalVersionFourAndFresh) {
  std::set<std::string> seen;
  for (int draw = 0; draw < 64; ++draw) {
    const std::string id = qorv_support::crypto::uuid4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace uuid_test
