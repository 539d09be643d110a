// The sum and average fusers, their shared validation and the factory.
#include "qorv_inference/em_invoker/vector_fuser/vector_fuser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <limits>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_inference/em_invoker/vector_fuser/average_vector_fuser.hpp"
#include "qorv_inference/em_invoker/vector_fuser/build_vector_fuser.hpp"
#include "qorv_inference/em_invoker/vector_fuser/sum_vector_fuser.hpp"
#include "tests/testing/scripted_run.hpp"

namespace vector_fuser_test {

using qorv_core::Json;
using qorv_inference::em_invoker::vector_fuser::AverageVectorFuser;
using qorv_inference::em_invoker::vector_fuser::BaseVectorFuser;
using qorv_inference::em_invoker::vector_fuser::build_vector_fuser;
using qorv_inference::em_invoker::vector_fuser::SumVectorFuser;
using qorv_inference::schema::Vector;
using qorv_inference::schema::VectorFuserType;

// Runs a single fusion to completion on an io_context of its own, so no state carries over from
// one call to the next. A failed fusion surfaces here as the exception the fuser raised.
Vector fuse(const BaseVectorFuser& fuser, std::vector<Vector> vectors) {
  boost::asio::io_context io;
  return qorv_testing::run_on(io, fuser.fuse(std::move(vectors)));
}

// Catches only E, so a fusion that fails with an unrelated exception type escapes and fails the
// test. Each comparison below therefore checks the error's type as well as its text.
template <typename E>
std::string error_of(const BaseVectorFuser& fuser, std::vector<Vector> vectors) {
  try {
    fuse(fuser, std::move(vectors));
  } catch (const E& e) {
    return e.what();
  }
  // Stands in for a message when the fusion succeeds, so a missing error shows up as a plain
  // string mismatch.
  return "<no error>";
}

TEST(VectorFuser, FusesByStrategy) {
  struct Case {
    std::shared_ptr<BaseVectorFuser> fuser;
    std::vector<Vector> input;
    Vector expected;
  };
  // Weighted cases divide by the sum of the weights: {3, 1} over {0, 0} and {4, 8} gives (0 + 4) /
  // 4 = 1 and (0 + 8) / 4 = 2. A negative weight is allowed while the sum is not zero: {2, -1}
  // sums to 1, giving 2 - 1 = 1 and 2 - 3 = -1. The expected values are exact in binary, so plain
  // equality holds.
  const std::vector<Case> cases = {
      {std::make_shared<SumVectorFuser>(), {{1, 2}, {3, 4}}, {4, 6}},
      {std::make_shared<SumVectorFuser>(), {{1, 2.5}, {3, 4}}, {4, 6.5}},
      {std::make_shared<SumVectorFuser>(), {{0.5, -1}}, {0.5, -1}},
      {std::make_shared<AverageVectorFuser>(), {{1, 2}, {3, 4}}, {2, 3}},
      {std::make_shared<AverageVectorFuser>(std::vector<double>{3, 1}), {{0, 0}, {4, 8}}, {1, 2}},
      {std::make_shared<AverageVectorFuser>(std::vector<double>{2, 2}), {{1, 2}, {3, 4}}, {2, 3}},
      {std::make_shared<AverageVectorFuser>(std::vector<double>{2, -1}), {{1, 1}, {1, 3}}, {1, -1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fuse(*c.fuser, c.input), c.expected) << c.fuser->class_name();
  }
}

TEST(VectorFuser, ValidationComesFirstAndNamesTheFault) {
  const SumVectorFuser sum;
  // Three weights match neither input used below, so the empty input could fail on the count too;
  // the message shows which check ran first.
  const AverageVectorFuser weighted(std::vector<double>{1, 1, 1});
  EXPECT_EQ(error_of<qorv_core::ValueError>(sum, {}), "Vectors cannot be empty.");
  // The position of an empty vector decides the message: in first place it counts as empty input,
  // while after a non-empty one it is a dimension mismatch.
  EXPECT_EQ(error_of<qorv_core::ValueError>(sum, {{}, {1}}), "Vectors cannot be empty.");
  EXPECT_EQ(error_of<qorv_core::ValueError>(sum, {{1, 2}, {1, 2, 3}}),
            "All vectors must have the same dimension.");
  EXPECT_EQ(error_of<qorv_core::ValueError>(sum, {{1}, {}}),
            "All vectors must have the same dimension.");
  // Validation runs before the weights are looked at.
  EXPECT_EQ(error_of<qorv_core::ValueError>(weighted, {}), "Vectors cannot be empty.");
  EXPECT_EQ(error_of<qorv_core::ValueError>(weighted, {{1}, {2}}),
            "Number of weights (3) must match number of vectors (2).");
}

TEST(VectorFuser, WeightedMeanFaults) {
  // The weight count matches the two vectors, but 1 + -1 = 0 leaves nothing to divide by.
  const AverageVectorFuser zero_sum(std::vector<double>{1, -1});
  EXPECT_NE(error_of<qorv_core::ZeroDivisionError>(zero_sum, {{1}, {2}}), "<no error>");
  // An empty weight list is not the same as no weights. It still raises a ValueError, but not the
  // one about the count, although 0 weights meet 2 vectors.
  const AverageVectorFuser empty(std::vector<double>{});
  const std::string message = error_of<qorv_core::ValueError>(empty, {{1}, {2}});
  EXPECT_NE(message, "<no error>");
  EXPECT_EQ(message.find("Number of weights"), std::string::npos);
}

TEST(VectorFuser, NonFiniteValuesFollowTheArithmetic) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Vector out = fuse(SumVectorFuser(), {{nan, 1}, {1, 1}});
  // NaN compares unequal to itself, so this component needs isnan. The other component stays 1 + 1
  // = 2, untouched by its neighbour.
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], 2);
}

TEST(VectorFuser, WeightsAreReadAtEveryFusion) {
  AverageVectorFuser fuser(std::vector<double>{1, 0});
  EXPECT_EQ(fuse(fuser, {{2}, {4}}), (Vector{2}));
  // With {1, 0} the mean is 2 and with {0, 1} it is 4, so a fuser that kept its first weights
  // would return 2 again.
  fuser.weights = std::vector<double>{0, 1};
  EXPECT_EQ(fuse(fuser, {{2}, {4}}), (Vector{4}));
}

TEST(VectorFuser, ConcurrentFusionsOnOneFuserAgree) {
  auto fuser = std::make_shared<AverageVectorFuser>();
  boost::asio::io_context io;
  std::vector<qorv_core::Task<Vector>> tasks;
  tasks.push_back(fuser->fuse({{1, 2}, {3, 4}}));
  // The two inputs differ in dimension, so working state shared between the fusions would show in
  // the results. Results are read in task order: (5 + 7) / 2 = 6 comes second.
  tasks.push_back(fuser->fuse({{5}, {7}}));
  const auto results = qorv_testing::run_on(io, qorv_core::parallel_gather(std::move(tasks)));
  EXPECT_EQ(results[0], (Vector{2, 3}));
  EXPECT_EQ(results[1], (Vector{6}));
}

TEST(BuildVectorFuser, BuildsByTypeOrValue) {
  EXPECT_NE(std::dynamic_pointer_cast<SumVectorFuser>(build_vector_fuser("sum")), nullptr);
  auto average = std::dynamic_pointer_cast<AverageVectorFuser>(
      build_vector_fuser(VectorFuserType::AVERAGE, Json{{"weights", {3, 1}}}));
  ASSERT_NE(average, nullptr);
  EXPECT_EQ(average->weights, (std::vector<double>{3, 1}));
  auto plain = std::dynamic_pointer_cast<AverageVectorFuser>(build_vector_fuser("average"));
  ASSERT_NE(plain, nullptr);
  // Leaving the keyword out keeps the optional unset, which gives the plain mean rather than the
  // empty-list error.
  EXPECT_FALSE(plain->weights.has_value());
}

TEST(BuildVectorFuser, RefusesUnknownTypesAndKeywords) {
  try {
    build_vector_fuser("max");
    // Without this, a build that accepted the unknown type would pass silently.
    FAIL();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid vector fuser type: 'max'. Valid options: {<VectorFuserType.AVERAGE: "
                 "'average'>, <VectorFuserType.SUM: 'sum'>}");
  }
  // The same keyword is valid for the average fuser, so keywords are checked against the type
  // being built.
  EXPECT_THROW(build_vector_fuser(VectorFuserType::SUM, Json{{"weights", {1}}}),
               qorv_core::TypeError);
  EXPECT_THROW(build_vector_fuser("average", Json{{"scale", 2}}), qorv_core::TypeError);
  EXPECT_THROW(build_vector_fuser("average", Json{{"weights", {"a"}}}), qorv_core::TypeError);
  // A boolean must not pass as the number 1.
  EXPECT_THROW(build_vector_fuser("average", Json{{"weights", {true}}}), qorv_core::TypeError);
}

}  // namespace vector_fuser_test
