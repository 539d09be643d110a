#include "qorv_inference/utils/size.hpp"

#include <gtest/gtest.h>

namespace qorv_inference::utils {
namespace {

using qorv_core::Json;

TEST(GetSize, UnitsDivideByPowersOf1024) {
  const Json obj = std::string(1534, 'x');  // 1536 bytes with its quotes
  EXPECT_DOUBLE_EQ(get_size(obj), 1536.0);
  EXPECT_DOUBLE_EQ(get_size(obj, SizeUnit::KB), 1.5);
  EXPECT_DOUBLE_EQ(get_size(obj, SizeUnit::MB), 1536.0 / 1024 / 1024);
  EXPECT_DOUBLE_EQ(get_size(obj, SizeUnit::GB), 1536.0 / 1024 / 1024 / 1024);
  // A 5 MB attachment inside messages counts in full.
  const Json messages = {{{"role", "user"}, {"data", std::string(5 * 1024 * 1024, 'a')}}};
  const double mb = get_size(messages, SizeUnit::MB);
  EXPECT_GT(mb, 5.0);
  EXPECT_LT(mb, 5.001);
}

TEST(GetSize, Errors) {
  EXPECT_THROW(get_size(Json(1), static_cast<SizeUnit>(7)), qorv_core::ValueError);
  try {
    get_size(Json(std::string("\xff\xfe")));
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Failed to get the pickle-serialized size of the object: "));
  }
}

}  // namespace
}  // namespace qorv_inference::utils
