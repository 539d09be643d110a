// The environments the corpus names, built the way the reference script builds them.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "qorv_support/jinja/jinja.hpp"

namespace qorv_support::jinja::testing_env {

// A template here writes { x } where the default syntax has {{ x }}. Filters are cut down by
// exclusion and globals are built up by inclusion, so a new default filter gets in unless it is
// named below, while a new global stays out until it is listed.
inline Environment restricted() {
  Options o;
  o.variable_start_string = "{";
  o.variable_end_string = "}";
  Environment env(o);
  // The kept filters go into a separate table, so the environment's own table is not changed while
  // the loop walks it.
  FilterTable kept;
  for (const auto& [name, filter] : env.filters()) {
    if (name != "attr" && name != "escape" && name != "forceescape" && name != "safe" && name != "tojson" &&
        name != "xmlattr") {
      kept.set(name, filter);
    }
  }
  env.set_filters(std::move(kept));
  GlobalTable globals;
  for (const char* name : {"range", "len", "enumerate", "zip", "max", "min", "sum", "abs", "round"}) {
    globals.set(name, python_builtin(name));
  }
  env.set_globals(std::move(globals));
  return env;
}

// An unknown name is not an error: "chatt" falls through to the default environment, so a misspelt
// name shows up only as different results.
inline Environment named(const std::string& name) {
  if (name == "restricted") return restricted();
  if (name == "chat") return make_chat_template_environment();
  return Environment();
}

// Keys left out keep the defaults of Options, so {"trim_blocks": true} changes one setting and an
// empty object none.
inline Environment custom(const nlohmann::ordered_json& options) {
  Options o;
  for (const auto& [key, value] : options.items()) {
    // The JSON type must match the option: get throws a type error for 1 given as a bool, or null
    // given as a string.
    if (key == "trim_blocks") o.trim_blocks = value.get<bool>();
    else if (key == "lstrip_blocks") o.lstrip_blocks = value.get<bool>();
    else if (key == "keep_trailing_newline") o.keep_trailing_newline = value.get<bool>();
    else if (key == "autoescape") o.autoescape = value.get<bool>();
    else if (key == "enable_async") o.enable_async = value.get<bool>();
    else if (key == "optimized") o.optimized = value.get<bool>();
    else if (key == "newline_sequence") o.newline_sequence = value.get<std::string>();
    else if (key == "block_start_string") o.block_start_string = value.get<std::string>();
    else if (key == "block_end_string") o.block_end_string = value.get<std::string>();
    else if (key == "variable_start_string") o.variable_start_string = value.get<std::string>();
    else if (key == "variable_end_string") o.variable_end_string = value.get<std::string>();
    else if (key == "comment_start_string") o.comment_start_string = value.get<std::string>();
    else if (key == "comment_end_string") o.comment_end_string = value.get<std::string>();
    else if (key == "line_statement_prefix") o.line_statement_prefix = value.get<std::string>();
    else if (key == "line_comment_prefix") o.line_comment_prefix = value.get<std::string>();
    else throw std::invalid_argument("unknown option " + key);
  }
  return Environment(o);
}

}  // namespace qorv_support::jinja::testing_env
