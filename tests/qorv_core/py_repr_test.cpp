#include "qorv_core/py_repr.hpp"

#include <gtest/gtest.h>

#include "tests/testing/py_text_golden.hpp"

namespace qorv_core {
namespace {

using golden::decode;
const auto load_table = golden::load;

TEST(PyRepr, TextsMatchPython) {
  for (const auto& c : load_table("repr_str.json")) {
    const auto text = c["text"].get<std::string>();
    EXPECT_EQ(py_repr(text), c["repr"].get<std::string>()) << c.dump();
  }
}

TEST(PyRepr, FloatsMatchPython) {
  for (const auto& c : load_table("repr_float.json")) {
    const double v = decode(c["value"]).get<double>();
    EXPECT_EQ(py_repr(v), c["repr"].get<std::string>()) << c.dump();
    EXPECT_EQ(py_repr(Json(v)), c["repr"].get<std::string>()) << c.dump();
  }
}

TEST(PyRepr, ValuesSetsAndBytesMatchPython) {
  const Json table = load_table("repr_value.json");
  for (const auto& c : table["values"]) {
    EXPECT_EQ(py_repr(decode(c["value"])), c["repr"].get<std::string>()) << c.dump();
  }
  for (const auto& c : table["sets"]) {
    EXPECT_EQ(py_repr_set(decode(c["items"])), c["repr"].get<std::string>()) << c.dump();
  }
  for (const auto& c : table["bytes"]) {
    const auto hex = c["hex"].get<std::string>();
    std::vector<std::uint8_t> bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    EXPECT_EQ(py_repr(Json::binary(bytes)), c["repr"].get<std::string>()) << c.dump();
  }
}

TEST(PyRepr, ScalarsAndStr) {
  EXPECT_EQ(py_repr(true), "True");
  EXPECT_EQ(py_repr(nullptr), "None");
  EXPECT_EQ(py_repr(-3), "-3");
  EXPECT_EQ(py_repr(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(py_repr(0.5f), "0.5");
  EXPECT_EQ(py_str(Json("it's")), "it's");
  EXPECT_EQ(py_str(Json::array({"a"})), "['a']");
  EXPECT_EQ(py_repr_set(std::vector<std::string>{}), "set()");
  EXPECT_EQ(py_repr_set(std::vector<std::string>{"b", "a"}), "{'b', 'a'}");
  // Bytes that are not UTF-8 cannot come from a Python str; they show as \x escapes.
  EXPECT_EQ(py_repr(std::string_view("a\xff")), "'a\\xff'");
}

}  // namespace
}  // namespace qorv_core
