// A tracked value takes a new stamp on every road that can change it, and keeps it on reads.
#include "qorv_inference/lm_invoker/tracked.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"

namespace tracked_test {
namespace {

using qorv_core::Json;
using qorv_inference::lm_invoker::Tracked;

// One use of a tracked value and the verdict expected of it. The use receives a non-const
// reference, so a body that wants the const overload of a member has to ask for it with
// std::as_const.
template <typename T>
struct Case {
  const char* name;
  std::function<void(Tracked<T>&)> use;
  bool changes;
};

// Builds a fresh Tracked from the start value for each case, so a change made by one case cannot
// reach the next. The trace carries the case's name into a failure message.
template <typename T>
void run(const T& start, const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracked<T> value{start};
    const std::uint64_t before = value.stamp();
    c.use(value);
    // Checks both directions at once: a case marked false fails if the stamp moved, and a case
    // marked true fails if it stayed.
    EXPECT_EQ(value.stamp() != before, c.changes);
  }
}

// What counts as a change is the access, not a difference in value. Reading "n" through the
// mutable subscript and assigning an equal Json both expect a new stamp, while the same subscript
// through a const view expects the old one.
TEST(Tracked, JsonReadsKeepTheStampAndChangesTakeANewOne) {
  const Json start = {{"tools", {{{"name", "a"}}, {{"name", "b"}}}}, {"n", 1}};
  run<Json>(
      start,
      {
          {"contains", [](auto& v) { (void)v.contains("tools"); }, false},
          {"const subscript", [](auto& v) { (void)std::as_const(v)["tools"][0]; }, false},
          {"dump", [](auto& v) { (void)v.dump(); }, false},
          {"as a const Json",
           [](auto& v) {
             const Json& read = v;
             (void)read.size();
           },
           false},
          {"const items",
           [](auto& v) {
             // The const view picks the const overload of items(); the last case calls items() on
             // the mutable value and expects a new stamp even though nothing is written.
             for (const auto& item : std::as_const(v).items()) (void)item;
           },
           false},
          {"a copy made of it", [](auto& v) { Json copy = v; }, false},
          {"compared", [](auto& v) { (void)(v == Json::object()); }, false},
          {"subscript", [](auto& v) { v["tools"][0]["name"] = "c"; }, true},
          {"subscript read only", [](auto& v) { (void)v["n"]; }, true},
          {"erase", [](auto& v) { v.erase("n"); }, true},
          {"assigned a Json", [](auto& v) { v = Json::object(); }, true},
          {"assigned the same Json", [&](auto& v) { v = start; }, true},
          {"assigned a tracked value", [](auto& v) { v = Tracked<Json>{Json::array()}; }, true},
          {"moved from", [](auto& v) { Tracked<Json> taken = std::move(v); }, true},
          {"edit", [](auto& v) { v.edit().clear(); }, true},
          {"items", [](auto& v) { (void)v.items(); }, true},
      });
}

TEST(Tracked, VectorReadsKeepTheStampAndChangesTakeANewOne) {
  using Names = std::vector<std::string>;
  run<Names>(Names{"a", "b"}, {
                                  {"size", [](auto& v) { (void)v.size(); }, false},
                                  {"const loop",
                                   [](auto& v) {
                                     // Without std::as_const this loop would ask for mutable
                                     // iterators, which is the road the case with the changed
                                     // element takes and which must renew the stamp.
                                     for (const auto& name : std::as_const(v)) (void)name;
                                   },
                                   false},
                                  {"a vector copied out", [](auto& v) { Names copy = v; }, false},
                                  {"an element replaced", [](auto& v) { v[0] = "c"; }, true},
                                  {"an element changed through a loop",
                                   [](auto& v) {
                                     for (auto& name : v) name += "!";
                                   },
                                   true},
                                  {"push_back", [](auto& v) { v.push_back("c"); }, true},
                                  {"clear", [](auto& v) { v.clear(); }, true},
                                  {"assigned a vector", [](auto& v) { v = Names{"z"}; }, true},
                              });
}

// A copy is a value of its own: its stamp is never the source's, and changing either one leaves
// the other's value alone.
TEST(Tracked, ACopyHasItsOwnStampAndValue) {
  Tracked<Json> source{Json{{"a", 1}}};
  Tracked<Json> copy = source;
  // The two values are still equal here, as the next check shows, so a stamp cannot be used as a
  // digest of the content: equal content may carry different stamps.
  EXPECT_NE(copy.stamp(), source.stamp());
  EXPECT_EQ(copy, source);
  copy["a"] = 2;
  EXPECT_EQ(source, Json({{"a", 1}}));
  // A JSON value made from it holds the value itself, not a list of its members.
  const Json made = copy;
  EXPECT_EQ(made, Json({{"a", 2}}));
}

}  // namespace
}  // namespace tracked_test
