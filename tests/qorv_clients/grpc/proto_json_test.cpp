// The reflection conversion against protobuf's own JSON printer and parser, over a table of
// messages (every field kind, and the xAI responses of the fixtures) and of JSON inputs, the
// ones the parser takes and the ones it refuses.
#include "qorv_clients/grpc/proto_json.hpp"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "qorv_clients/xai/proto/chat.pb.h"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "tests/qorv_clients/grpc/proto_json.pb.h"
#include "tests/testing/chunk_fixtures.hpp"

namespace {

namespace pb = google::protobuf;
using qorv_core::Json;
using qorv_test::proto_json::Color;
using qorv_test::proto_json::Kinds;

// What the text path gave: the printer's text read back.
Json printed(const pb::Message& message) {
  std::string text;
  pb::util::JsonPrintOptions options;
  // By default the printer writes lowerCamelCase names, manyI64 for many_i64; proto_to_json is
  // compared on the names as the schema spells them.
  options.preserve_proto_field_names = true;
  // EXPECT rather than ASSERT, because the fatal form can only be used in a function that returns
  // void.
  EXPECT_TRUE(pb::util::MessageToJsonString(message, &text, options).ok());
  return qorv_core::json_loads(text);
}

// Returns the parser's verdict. Unknown fields are refused, so {"nope": 1} gives false; after a
// false the message's contents are not to be relied on.
bool parsed(const std::string& text, pb::Message& message) {
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  return pb::util::JsonStringToMessage(text, &message, options).ok();
}

// One row of the printing table: fill sets fields on a fresh Kinds, and name labels the row when
// its comparison fails.
struct Shape {
  const char* name;
  std::function<void(Kinds&)> fill;
};

// The table read once answers as the generated look-ups do, and has no answer where they
// have none.
TEST(EnumNamesTest, NamesAndNumbersAreTheGeneratedOnes) {
  const qorv_clients::EnumNames names(*qorv_test::proto_json::Color_descriptor());
  for (int number : {0, 1, 2}) {
    SCOPED_TRACE(number);
    // Fatal, since the next lines dereference the pointer.
    ASSERT_NE(names.name(number), nullptr);
    EXPECT_EQ(*names.name(number), qorv_test::proto_json::Color_Name(number));
    EXPECT_EQ(names.number(*names.name(number)), number);
  }
  // The look-ups are exact and report a miss by a null pointer or an empty optional: 3 and -1 lie
  // just outside the numbers above, and a name in the wrong case finds nothing.
  EXPECT_EQ(names.name(3), nullptr);
  EXPECT_EQ(names.name(-1), nullptr);
  EXPECT_EQ(names.number("COLOR_BLUE"), std::nullopt);
  EXPECT_EQ(names.number("color_red"), std::nullopt);
  EXPECT_EQ(names.number(""), std::nullopt);
}

TEST(ProtoJsonTest, MessagesPrintAsTheProtobufPrinterPrintsThem) {
  const std::vector<Shape> shapes = {
      {"empty", [](Kinds&) {}},
      {"defaults are left out", [](Kinds& k) {
         // These fields do not record that they were set, so a default value cannot be told from
         // an untouched field and is not printed.
         k.set_i32(0);
         k.set_text("");
         k.set_real64(0.0);
         k.set_color(qorv_test::proto_json::COLOR_INVALID);
       }},
      {"optional defaults are kept", [](Kinds& k) {
         // The same defaults on fields that do record being set: each must appear, and the
         // untouched inner message is printed as an empty object.
         k.set_maybe_count(0);
         k.set_maybe_real(0.0F);
         k.set_maybe_text("");
         k.set_maybe_color(qorv_test::proto_json::COLOR_INVALID);
         k.mutable_inner();
       }},
      {"integers", [](Kinds& k) {
         k.set_i32(std::numeric_limits<std::int32_t>::min());
         k.set_i64(std::numeric_limits<std::int64_t>::min());
         k.set_u32(std::numeric_limits<std::uint32_t>::max());
         k.set_u64(std::numeric_limits<std::uint64_t>::max());
         k.set_s32(-7);
         // One past 2^53 in magnitude, the first integer a double cannot hold: a conversion that
         // went through double would end in 992 instead of 993.
         k.set_s64(-9007199254740993);
         k.set_f32(7);
         k.set_f64(9007199254740993);
         k.set_sf32(-1);
         k.set_sf64(-2);
         k.add_many_i64(0);
         k.add_many_i64(-5);
       }},
      {"reals", [](Kinds& k) {
         // A float needs its own shortest digits: widened to double, 0.7F would print as
         // 0.699999988079071, not 0.7. The sum on the next line needs all 17 digits,
         // 0.30000000000000004.
         k.set_real32(0.7F);
         k.set_real64(0.1 + 0.2);
         k.add_many_real(3.0F);
         k.add_many_real(1e-7F);
         k.add_many_real(3.4e38F);
         k.add_many_real(16777216.0F);
         k.add_many_real(0.3333333F);
         // JSON has no number for NaN or the infinities, so protobuf writes them as the strings
         // "NaN" and "-Infinity".
         k.add_many_real(std::numeric_limits<float>::quiet_NaN());
         k.add_many_real(-std::numeric_limits<float>::infinity());
       }},
      {"integral double", [](Kinds& k) { k.set_real64(3.0); }},
      {"large double", [](Kinds& k) { k.set_real64(1e300); }},
      {"negative zero", [](Kinds& k) { k.set_real64(-0.0); }},
      {"tiny double", [](Kinds& k) { k.set_real64(5e-324); }},
      {"infinite double", [](Kinds& k) { k.set_real64(std::numeric_limits<double>::infinity()); }},
      {"text, bytes and flags", [](Kinds& k) {
         k.set_text("h\xc3\xa9llo \"quoted\"\n\t\\ \xe2\x82\xac \xf0\x9f\x98\x80 \x01");
         // The length is given because the data starts with a zero byte, where a plain C string
         // would end: three raw bytes and the six of " bytes" make 9.
         k.set_data(std::string("\x00\xff\x10 bytes", 9));
         // One, two, three and no bytes go through each base64 padding case: YQ==, YWI=, YWJj and
         // the empty string.
         k.add_many_data("a");
         k.add_many_data("ab");
         k.add_many_data("abc");
         k.add_many_data("");
         k.set_flag(true);
         k.add_many_text("one");
         k.add_many_text("");
       }},
      {"enumerations", [](Kinds& k) {
         k.set_color(qorv_test::proto_json::COLOR_GREEN);
         // List elements are never left out, so COLOR_INVALID must appear here although a single
         // field at that value is dropped. 77 has no name to print and comes out as the number.
         k.add_many_color(qorv_test::proto_json::COLOR_RED);
         k.add_many_color(static_cast<Color>(77));  // a number the enumeration lacks
         k.add_many_color(qorv_test::proto_json::COLOR_INVALID);
       }},
      {"nested and repeated messages", [](Kinds& k) {
         k.mutable_inner()->set_name("outer");
         k.mutable_inner()->add_children()->set_count(2);
         // An element with nothing set still holds its place in the list, as an empty object.
         k.mutable_inner()->add_children();
         k.add_many_inner()->set_name("x");
         k.add_many_inner();
       }},
      {"maps", [](Kinds& k) {
         (*k.mutable_by_name())["a"] = 0;
         (*k.mutable_by_number())[-3] = qorv_test::proto_json::Inner();
         (*k.mutable_by_flag())[true] = "yes";
       }},
      {"oneof at its default", [](Kinds& k) { k.set_choice_number(0); }},
      {"oneof message", [](Kinds& k) { k.mutable_choice_inner()->set_name("n"); }},
      {"timestamps", [](Kinds& k) {
         k.mutable_at()->set_seconds(1700000000);
         k.add_ats()->set_seconds(0);
         auto* t = k.add_ats();
         // The seconds are the ends of the permitted range, 0001-01-01T00:00:00Z here and
         // 9999-12-31T23:59:59Z below. The nanos vary the fraction's width, which is 3, 6 or 9
         // digits: 5000000 gives .005, 120000 gives .000120 and 999999999 needs all nine.
         t->set_seconds(-62135596800);
         t->set_nanos(5000000);
         t = k.add_ats();
         t->set_seconds(253402300799);
         t->set_nanos(999999999);
         t = k.add_ats();
         t->set_seconds(951782400);  // 2000-02-29
         t->set_nanos(120000);
         t = k.add_ats();
         // One second before the epoch, 1969-12-31T23:59:59Z: the day must be rounded down, not
         // towards zero.
         t->set_seconds(-1);
       }},
      {"other well-known types", [](Kinds& k) {
         // Seconds and nanos of a duration must agree in sign; together these are minus three and
         // a half seconds.
         k.mutable_took()->set_seconds(-3);
         k.mutable_took()->set_nanos(-500000000);
         // A wrapper message that is present prints its value even when that is the default, so
         // this zero must not be dropped.
         k.mutable_wrapped_i64()->set_value(0);
         k.mutable_wrapped_text()->set_value("w");
         (*k.mutable_bag()->mutable_fields())["n"].set_number_value(2.5);
         k.mutable_any_value()->set_null_value(pb::NULL_VALUE);
         k.mutable_list()->add_values()->set_bool_value(true);
         k.mutable_list()->add_values()->set_string_value("s");
         k.mutable_mask()->add_paths("a.b_c");
       }},
      {"names and number order", [](Kinds& k) {
         k.set_camelcasename(4);
         k.set_late("late");
         k.set_early("early");
         k.set_i32(1);
       }},
  };
  for (const auto& shape : shapes) {
    Kinds message;
    shape.fill(message);
    // The dumped texts are compared, so anything visible in the text counts, such as the way a
    // number is written.
    EXPECT_EQ(qorv_clients::proto_to_json(message).dump(), printed(message).dump()) << shape.name;
  }
}

// The fixtures' responses and stream chunks, read into the messages and printed both ways.
TEST(ProtoJsonTest, TheXAIFixturesPrintAsTheProtobufPrinterPrintsThem) {
  // Counts the chunks compared; the check after the loop keeps the test from passing when the
  // chunk files yield no lines.
  int compared = 0;
  for (const char* name : {"text", "reasoning", "tool_call", "code_execution", "citations"}) {
    const std::string base = std::string("xai/") + name;
    xai_api::GetChatCompletionResponse response;
    ASSERT_TRUE(parsed(qorv_testing::read_fixture(base + ".json"), response)) << name;
    // Overwrites the creation time with one that has a fraction, so that both printers must write
    // the .250 of 250000000 nanoseconds.
    response.mutable_created()->set_seconds(1700000000);
    response.mutable_created()->set_nanos(250000000);
    EXPECT_EQ(qorv_clients::proto_to_json(response).dump(), printed(response).dump()) << name;
    std::istringstream chunks(qorv_testing::read_fixture(base + ".chunks.txt"));
    for (std::string line; std::getline(chunks, line);) {
      // Each line is a JSON document of its own; a blank one holds none and would fail to parse.
      if (line.empty()) continue;
      xai_api::GetChatCompletionChunk chunk;
      ASSERT_TRUE(parsed(line, chunk)) << name << ": " << line;
      EXPECT_EQ(qorv_clients::proto_to_json(chunk).dump(), printed(chunk).dump()) << line;
      ++compared;
    }
  }
  EXPECT_GT(compared, 0);
}

TEST(ProtoJsonTest, AMessageWithoutAJsonFormIsAValueError) {
  Kinds message;
  // One second past the last time that has a text form, 9999-12-31T23:59:59Z.
  message.mutable_at()->set_seconds(253402300800);  // year 10000
  EXPECT_THROW((void)qorv_clients::proto_to_json(message), qorv_core::ValueError);
  // The seconds go back to a valid value so that the negative nanos alone cause the second throw;
  // nanos count forward from the second and may not be below zero.
  message.mutable_at()->set_seconds(0);
  message.mutable_at()->set_nanos(-1);
  EXPECT_THROW((void)qorv_clients::proto_to_json(message), qorv_core::ValueError);
}

// JSON texts (the Json the caller gives, written out): each read by both, giving the same
// message or both refusing.
TEST(ProtoJsonTest, JsonReadsAsTheProtobufParserReadsIt) {
  // No expected result stands beside an input: the protobuf parser's verdict and message are the
  // expectation. Many entries sit next to a limit, such as 2147483648 and -2147483649, each one
  // outside the 32-bit range, or 1.0 and -2e3, whole numbers written as reals, against 1.5, which
  // is not whole. "AP8Q" is the bytes 00 ff 10, "YWI" lacks its padding and "-_8" uses the URL
  // alphabet. 2000-01-01T01:00:00+01:00 is midnight UTC.
  const std::vector<std::string> inputs = {
      R"({})",
      R"({"i32": 5, "i64": "-12", "u32": 4294967295, "u64": "18446744073709551615"})",
      R"({"i64": 9007199254740993, "u64": 18446744073709551615, "s64": -9223372036854775808})",
      R"({"i32": "17", "u32": "+3", "f32": 1.0, "sf64": -2e3})",
      R"({"i32": 1.5})",
      R"({"i32": 2147483648})",
      R"({"i32": -2147483649})",
      R"({"u32": -1})",
      R"({"u64": -1})",
      R"({"i64": 1e20})",
      R"({"i32": " 5"})",
      R"({"i32": "1e2"})",
      R"({"i32": "0x10"})",
      R"({"i32": true})",
      R"({"i32": "abc"})",
      R"({"real32": 0.7, "real64": 1, "many_real": [1, 2.5, "3.25", "NaN", "Infinity", "-Infinity"]})",
      R"({"real32": 1e39})",
      R"({"real32": "1e39"})",
      R"({"real64": "abc"})",
      R"({"real64": "1e999"})",
      R"({"real64": true})",
      R"({"flag": true})",
      R"({"flag": "true"})",
      R"({"flag": "Yes", "many_text": ["x"]})",
      R"({"flag": "0"})",
      R"({"flag": "maybe"})",
      R"({"flag": 1})",
      R"({"text": "plain"})",
      R"({"text": 5})",
      R"({"text": ["a"]})",
      R"({"color": "COLOR_RED", "many_color": ["COLOR_GREEN", 1, 77]})",
      R"({"color": "color_red"})",
      R"({"color": "RED"})",
      R"({"color": "2"})",
      R"({"color": "77"})",
      R"({"color": "-1"})",
      R"({"color": "COLOR_BLUE"})",
      R"({"color": 1.0})",
      R"({"inner": {"name": "n", "children": [{"count": 3}, {}]}})",
      R"({"inner": "n"})",
      R"({"inner": {"nope": 1}})",
      R"({"many_inner": [{"name": "a"}, null]})",
      R"({"many_text": [null]})",
      R"({"many_text": "a"})",
      R"({"many_inner": {"name": "a"}, "many_color": "COLOR_RED"})",
      R"({"many_i64": [null, 1, null]})",
      R"({"many_i64": [1, "2", -3]})",
      R"({"text": null, "inner": null, "many_i64": null, "color": null})",
      R"({"maybeCount": 0, "camelCaseName": 2, "maybe_text": ""})",
      R"({"nope": 1})",
      R"({"choice_text": "a", "choice_number": 1})",
      R"({"choice_text": null, "choice_number": 1})",
      R"({"choice_number": 0})",
      R"({"data": "AP8Q", "many_data": ["YQ==", "YWI", "-_8", ""]})",
      R"({"data": "not base64!"})",
      R"({"by_name": {"a": 1, "b": 2}, "by_number": {"-3": {"name": "x"}}, "by_flag": {"true": "y"}})",
      R"({"by_number": {"x": {}}})",
      R"({"at": "2024-02-29T12:30:00.5Z", "ats": ["1970-01-01T00:00:00Z", "2000-01-01T01:00:00+01:00"]})",
      R"({"at": "2024-02-30T00:00:00Z"})",
      R"({"at": 5})",
      R"({"took": "1.5s", "wrapped_i64": "7", "wrapped_text": "t", "mask": "a.bC,d"})",
      R"({"bag": {"a": [1, "x", null, {"b": false}]}, "any_value": null, "list": [1, 2]})",
      R"({"took": "1.5"})",
      R"({"inner": {"children": [{"children": [{"name": "deep"}]}]}})",
  };
  for (const auto& input : inputs) {
    Kinds expected;
    const bool expected_ok = parsed(input, expected);
    Kinds ours;
    // Filled beforehand to show that reading replaces the message rather than merging into it: for
    // {} the expected message is empty, and surviving text would fail the comparison.
    ours.set_text("left over");
    auto refusal = qorv_clients::proto_from_json(qorv_core::json_loads(input), ours);
    // An empty result means the input was accepted, so its negation is compared with the parser's
    // success; the reason joins the output only when there is one.
    EXPECT_EQ(!refusal, expected_ok) << input << (refusal ? " refused: " + refusal->reason : "");
    // Messages are compared only when both sides accept, as a refused input leaves no agreed
    // contents.
    if (!refusal && expected_ok) {
      // Maps compare as maps (their wire order is the hash's), NaN as NaN.
      pb::util::DefaultFieldComparator comparator;
      comparator.set_treat_nan_as_equal(true);
      pb::util::MessageDifferencer differencer;
      differencer.set_field_comparator(&comparator);
      EXPECT_TRUE(differencer.Compare(ours, expected))
          << input << "\n ours: " << ours.ShortDebugString()
          << "\n protobuf's: " << expected.ShortDebugString();
    }
    if (refusal) {
      // Every input in the table is plain ASCII, so a refusal can only be about a value that does
      // not fit its field.
      EXPECT_EQ(refusal->kind, qorv_clients::ProtoJsonRefusal::Kind::DOES_NOT_FIT) << input;
      EXPECT_FALSE(refusal->reason.empty()) << input;
    }
  }
}

TEST(ProtoJsonTest, ARefusalNamesTheFieldAndTextThatIsNotUtf8IsItsOwnKind) {
  Kinds message;
  // The first element is valid and the second gives a name where a number belongs, so the path in
  // the reason must carry the zero-based index 1, and the reason must quote the offending text.
  auto refusal = qorv_clients::proto_from_json(
      qorv_core::json_loads(R"({"many_inner": [{}, {"count": "COLOR_BLUE"}]})"), message);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->reason.find("many_inner[1].count"), std::string::npos) << refusal->reason;
  EXPECT_NE(refusal->reason.find("COLOR_BLUE"), std::string::npos) << refusal->reason;

  // \xff occurs nowhere in UTF-8, and \xc3 opens a two-byte character that never ends. The four
  // cases put such bytes in a text value, a list element, a map key and a field name; the last
  // also matches no field, yet must be reported as bad text.
  for (const Json& bad : {Json{{"text", "\xff"}}, Json{{"many_text", Json::array({"ok", "\xc3"})}},
                          Json{{"by_name", Json{{"\xff", 1}}}}, Json{{"\xff", 1}}}) {
    auto r = qorv_clients::proto_from_json(bad, message);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, qorv_clients::ProtoJsonRefusal::Kind::NOT_UTF8);
  }
}

}  // namespace
