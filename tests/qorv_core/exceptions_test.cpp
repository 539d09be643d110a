#include "qorv_core/exceptions.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qorv_core {
namespace exceptions_test {

class RateLimited : public BaseError {
 public:
  using BaseError::BaseError;
  std::string class_name() const override { return "RateLimited"; }
  std::string class_code() const override { return "X-RATE"; }
  std::optional<RecoveryInfo> class_recovery() const override {
    return RecoveryInfo{.retryable = true, .retry_after_seconds = std::nullopt};
  }
};

TEST(BaseError, ClassDefaultsAndPerInstanceOverrides) {
  RateLimited a("slow down", Json{{"status", 429}});
  RateLimited b("again");
  EXPECT_EQ(a.str(), "slow down");
  EXPECT_STREQ(a.what(), "slow down");
  EXPECT_EQ(a.debug_info()["status"], 429);
  EXPECT_TRUE(b.debug_info().is_object());
  EXPECT_EQ(a.code(), "X-RATE");

  a.set_recovery(RecoveryInfo{.retryable = true, .retry_after_seconds = 7});
  a.set_code("X-OTHER");
  EXPECT_EQ(a.recovery()->retry_after_seconds, 7);
  EXPECT_EQ(a.code(), "X-OTHER");
  // The other instance keeps the class-level values.
  EXPECT_FALSE(b.recovery()->retry_after_seconds.has_value());
  EXPECT_EQ(b.code(), "X-RATE");

  // An instance may clear its recovery below the class default.
  b.set_recovery(std::nullopt);
  EXPECT_FALSE(b.recovery().has_value());
  EXPECT_EQ(BaseError("m").code(), "");
}

TEST(RecoveryInfo, MappingRoundTripAndTypeChecks) {
  RecoveryInfo r{.retryable = false, .retry_after_seconds = 3};
  EXPECT_EQ(r.to_json().dump(), R"({"retryable":false,"retry_after_seconds":3})");
  EXPECT_EQ(RecoveryInfo::from_json(r.to_json()), r);
  EXPECT_EQ(RecoveryInfo{}.to_json().dump(), "{}");
  EXPECT_THROW(RecoveryInfo::from_json(Json{{"retry_after_seconds", 1.5}}), TypeError);
  EXPECT_THROW(RecoveryInfo::from_json(Json::array()), TypeError);
}

TEST(ErrorClassName, NamesEveryKind) {
  struct Case {
    std::exception_ptr error;
    const char* name;
  };
  const Case cases[] = {
      {std::make_exception_ptr(ValueError("v")), "ValueError"},
      {std::make_exception_ptr(NotImplementedError("n")), "NotImplementedError"},
      {std::make_exception_ptr(CancelledError("c")), "CancelledError"},
      {std::make_exception_ptr(ImportError("i")), "ImportError"},
      {std::make_exception_ptr(RateLimited("r")), "RateLimited"},
      {std::make_exception_ptr(std::invalid_argument("x")), "ValueError"},
      {std::make_exception_ptr(std::logic_error("x")), "Exception"},
      {std::make_exception_ptr(42), "Exception"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_class_name(c.error), c.name);
  EXPECT_EQ(error_message(std::make_exception_ptr(ValueError("bad"))), "bad");
  // NotImplementedError is a RuntimeError, as in Python.
  EXPECT_THROW(throw NotImplementedError("n"), RuntimeError);
}

}  // namespace exceptions_test
}  // namespace qorv_core
