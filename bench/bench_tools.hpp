// The tools the call-cost benchmarks send: the same weather function, variant i, as wire JSON
// for a hand-written floor and as the SDK's tools.
//
//   request["tools"].push_back({{"name", bench_tools::tool_name(0)},
//                               {"input_schema", bench_tools::tool_schema(0)}});
//   options.tools = bench_tools::sdk_tools(8);
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/schema/type_alias.hpp"

namespace bench_tools {

inline nlohmann::ordered_json tool_schema(int i) {
  return {{"type", "object"},
          {"properties",
           {{"city", {{"type", "string"}, {"description", "City name " + std::to_string(i)}}},
            {"unit", {{"type", "string"}, {"enum", {"celsius", "fahrenheit"}}}}}},
          {"required", {"city", "unit"}},
          {"additionalProperties", false}};
}
inline std::string tool_name(int i) {
  return "get_weather_" + std::to_string(i);
}
inline std::string tool_description(int i) {
  return "Returns the current weather of a city, variant " + std::to_string(i) + ".";
}

inline std::vector<qorv_inference::schema::LMTool> sdk_tools(int n) {
  std::vector<qorv_inference::schema::LMTool> tools;
  for (int i = 0; i < n; ++i) {
    tools.emplace_back(qorv_core::Tool::from_function(
        tool_name(i), tool_description(i), qorv_core::Json::parse(tool_schema(i).dump()),
        [](const qorv_core::Json&) { return qorv_core::Json("sunny"); }));
  }
  return tools;
}

}  // namespace bench_tools
