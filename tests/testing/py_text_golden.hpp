// Reads the Python text tables of tests/fixtures/py_text (made by
// tests/tools/gen_py_text_golden.py).
#pragma once

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/testing/paths.hpp"

namespace golden {

using Json = nlohmann::ordered_json;

inline Json load(const std::string& name) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/py_text/" + name);
  std::stringstream buf;
  buf << in.rdbuf();
  return Json::parse(buf.str());
}

// Undoes the table's {"$float": "nan" | "inf" | "-inf"} tagging.
inline Json decode(const Json& v) {
  if (v.is_object() && v.size() == 1 && v.contains("$float")) {
    const auto& t = v["$float"].get_ref<const std::string&>();
    if (t == "nan") return std::numeric_limits<double>::quiet_NaN();
    return t == "inf" ? std::numeric_limits<double>::infinity()
                      : -std::numeric_limits<double>::infinity();
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(decode(x));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = decode(it.value());
    return out;
  }
  return v;
}

}  // namespace golden
