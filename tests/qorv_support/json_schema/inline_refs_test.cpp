#include "qorv_support/json_schema/inline_refs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace inline_refs_test {

using Json = nlohmann::ordered_json;
using qorv_support::json_schema::inline_refs;
using qorv_support::json_schema::RefError;
using ::testing::HasSubstr;

struct Case {
  const char* name;
  const char* schema;
  const char* inlined;
};

class InlineRefs : public ::testing::TestWithParam<Case> {};

TEST_P(InlineRefs, ReplacesEveryReferenceByItsTarget) {
  EXPECT_EQ(inline_refs(Json::parse(GetParam().schema)).dump(), Json::parse(GetParam().inlined).dump());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InlineRefs,
    ::testing::Values(
        Case{"property_ref_and_top_defs_dropped",
             R"({"type":"object","properties":{"a":{"$ref":"#/$defs/A"}},"$defs":{"A":{"type":"string"}}})",
             R"({"type":"object","properties":{"a":{"type":"string"}}})"},
        Case{"members_beside_ref_ignored",
             R"({"properties":{"a":{"$ref":"#/$defs/A","description":"x"}},"$defs":{"A":{"type":"integer"}}})",
             R"({"properties":{"a":{"type":"integer"}}})"},
        Case{"chained_and_inside_arrays",
             R"({"properties":{"l":{"type":"array","items":{"$ref":"#/$defs/B"}},"u":{"anyOf":[{"$ref":"#/$defs/B"},{"type":"null"}]}},
                 "$defs":{"A":{"type":"string"},"B":{"type":"object","properties":{"a":{"$ref":"#/$defs/A"}}}}})",
             R"({"properties":{"l":{"type":"array","items":{"type":"object","properties":{"a":{"type":"string"}}}},
                 "u":{"anyOf":[{"type":"object","properties":{"a":{"type":"string"}}},{"type":"null"}]}}})"},
        Case{"same_target_twice_is_no_cycle",
             R"({"properties":{"a":{"$ref":"#/$defs/A"},"b":{"$ref":"#/$defs/A"}},"$defs":{"A":{"type":"string"}}})",
             R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})"},
        Case{"pointer_escapes_and_percent",
             R"({"properties":{"a":{"$ref":"#/$defs/a~1b%20c~0"}},"$defs":{"a/b c~":{"const":1}}})",
             R"({"properties":{"a":{"const":1}}})"},
        Case{"deeper_defs_stay",
             R"({"properties":{"a":{"$defs":{"X":{"type":"string"}},"type":"object"}},"$defs":{}})",
             R"({"properties":{"a":{"$defs":{"X":{"type":"string"}},"type":"object"}}})"},
        Case{"no_refs_unchanged", R"({"type":"object","required":["a"]})",
             R"({"type":"object","required":["a"]})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  const char* schema;
  const char* message;
};

class InlineRefsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(InlineRefsRefused, NamesTheReference) {
  try {
    (void)inline_refs(Json::parse(GetParam().schema));
    FAIL() << "no error";
  } catch (const RefError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InlineRefsRefused,
    ::testing::Values(
        Refused{"self_cycle",
                R"({"properties":{"n":{"$ref":"#/$defs/Node"}},"$defs":{"Node":{"properties":{"next":{"$ref":"#/$defs/Node"}}}}})",
                "Reference '#/$defs/Node' is recursive"},
        Refused{"two_step_cycle",
                R"({"properties":{"a":{"$ref":"#/$defs/A"}},"$defs":{"A":{"items":{"$ref":"#/$defs/B"}},"B":{"items":{"$ref":"#/$defs/A"}}}})",
                "is recursive"},
        Refused{"whole_document", R"({"properties":{"me":{"$ref":"#"}}})", "Reference '#' is recursive"},
        Refused{"missing_target", R"({"properties":{"a":{"$ref":"#/$defs/Nope"}},"$defs":{}})",
                "Reference '#/$defs/Nope' points to nothing"},
        Refused{"outside_document", R"({"properties":{"a":{"$ref":"other.json#/A"}}})",
                "Reference 'other.json#/A' points outside the schema"},
        Refused{"not_a_string", R"({"properties":{"a":{"$ref":5}}})", "must be a string"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace inline_refs_test
