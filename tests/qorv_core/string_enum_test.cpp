#include "qorv_core/string_enum.hpp"

#include <gtest/gtest.h>

#include "qorv_core/record.hpp"

namespace demo {
QORV_STRING_ENUM(Side, RIGHT, "RIGHT", LEFT, "LEFT", MIDDLE_OUT, "middle_out");

struct Settings {
  int size = 3;
  std::optional<Side> side;
  std::string label = "x";
  void validate() const {
    if (size < 0) throw qorv_core::ValueError("size must not be negative");
  }
};
QORV_RECORD_JSON(Settings, size, side, label)
}  // namespace demo

namespace qorv_core {
namespace {

using demo::Side;

TEST(StringEnum, TableConversions) {
  EXPECT_EQ(to_string(Side::MIDDLE_OUT), "middle_out");
  EXPECT_EQ(enum_from_string<Side>("LEFT"), Side::LEFT);
  EXPECT_EQ(enum_members<Side>().size(), 3u);
  EXPECT_EQ(enum_values<Side>(), (std::vector<std::string>{"RIGHT", "LEFT", "middle_out"}));
  EXPECT_EQ(Json(Side::LEFT), "LEFT");
  EXPECT_EQ(Json("RIGHT").get<Side>(), Side::RIGHT);
  EXPECT_EQ(enum_type_name<Side>(), "Side");
}

TEST(StringEnum, InvalidValuesNameTheValueAndTheChoices) {
  try {
    validate_enum<Side>("left");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Invalid value 'left' for Side. Valid values are: 'RIGHT', 'LEFT', 'middle_out'.");
  }
  EXPECT_THROW(Json(3).get<Side>(), ValueError);
}

TEST(Record, FieldOrderDefaultsAndFieldNamedErrors) {
  demo::Settings s;
  EXPECT_EQ(Json(s).dump(), R"({"size":3,"side":null,"label":"x"})");
  auto parsed = record_from_json<demo::Settings>(Json{{"label", "y"}, {"side", "LEFT"}, {"extra", 1}});
  EXPECT_EQ(parsed.size, 3);
  EXPECT_EQ(parsed.side, Side::LEFT);
  EXPECT_EQ(parsed.label, "y");

  struct Case {
    Json input;
    std::string message_start;
  };
  const Case cases[] = {
      {Json{{"side", "up"}}, "Invalid field 'side' of Settings: Invalid value 'up' for Side."},
      {Json{{"size", "big"}}, "Invalid field 'size' of Settings: "},
      {Json{{"size", -1}}, "size must not be negative"},
  };
  for (const auto& c : cases) {
    try {
      record_from_json<demo::Settings>(c.input);
      ADD_FAILURE() << c.input.dump();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message().rfind(c.message_start, 0), 0u) << e.message();
    }
  }
  EXPECT_THROW(record_from_json<demo::Settings>(Json::array()), TypeError);
}

}  // namespace
}  // namespace qorv_core
