#include "qorv_support/json/py_repr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace py_repr_test {

namespace json = qorv_support::json;

// What Python's repr() prints for these str values (the invalid byte aside: Python holds
// no such str; it shows as the byte).
TEST(PyRepr, StrReprFollowsPython) {
  struct Case {
    std::string text;
    std::string repr;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r\x01\x7f", "'\\t\\n\\r\\x01\\x7f'"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80'"},
      {"\xc2\xa0", "'\\xa0'"},                // no-break space: Zs
      {"\xc2\xad", "'\\xad'"},                // soft hyphen: Cf
      {"\xe2\x80\xa8", "'\\u2028'"},          // line separator
      {"\xee\x80\x80", "'\\ue000'"},          // private use
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},  // language tag: Cf
      {"a\xff!", "'a\\xff!'"},                // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::str_repr(c.text), c.repr);
    std::string out = "x=";
    json::append_str_repr(out, c.text);
    EXPECT_EQ(out, "x=" + c.repr);
  }
}

TEST(PyRepr, BytesReprFollowsPython) {
  struct Case {
    std::string bytes;
    std::string repr;
  };
  const Case cases[] = {
      {"", "b''"},
      {"abc", "b'abc'"},
      {"it's", "b\"it's\""},
      {"'\"", "b'\\'\"'"},
      {"\\\t\n\r", "b'\\\\\\t\\n\\r'"},
      {std::string("\x00\x1f\x7f\x80\xff", 5), "b'\\x00\\x1f\\x7f\\x80\\xff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repr);
    EXPECT_EQ(json::bytes_repr(c.bytes), c.repr);
  }
}

}  // namespace py_repr_test
