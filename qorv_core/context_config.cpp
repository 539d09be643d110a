/*
 * Turns a mapping of values into text through a brace template, and converts the configuration to
 * and from JSON. `render` narrows the metadata in a copy first, then scans the template once, so
 * every placeholder sees the narrowed copy and braces inside substituted values are not expanded
 * again.
 */
#include "qorv_core/context_config.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/record.hpp"
#include "qorv_support/json/writer.hpp"

namespace qorv_core {
namespace {

// Turns the writer's own error into `ValueError`, the type `render` also throws for a bad
// template.
std::string as_json_text(const Json& v) {
  try {
    return qorv_support::json::dumps(v, {.ensure_ascii = false});
  } catch (const qorv_support::json::EncodeError& e) {
    throw ValueError(e.what());
  }
}

}  // namespace

std::optional<std::string> ContextConfig::render(const Json& values) const {
  if (!values.is_object()) {
    throw TypeError("ContextConfig.render expects a mapping, got " + py_repr(values));
  }
  if (values.empty()) return std::nullopt;
  Json shown = values;
  if (metadata_keys && shown.contains("metadata") && shown["metadata"].is_object()) {
    Json kept = Json::object();
    // Walking the metadata instead of `metadata_keys` keeps the metadata's own order and ignores
    // listed keys that are absent. An empty key list leaves an empty object.
    for (auto it = shown["metadata"].begin(); it != shown["metadata"].end(); ++it) {
      for (const auto& k : *metadata_keys) {
        if (k == it.key()) {
          kept[it.key()] = it.value();
          break;
        }
      }
    }
    shown["metadata"] = std::move(kept);
  }

  auto lookup = [&](std::string_view name) -> std::string {
    // The two reserved names are tested first, so a field called "context_json" cannot be reached
    // by its own placeholder.
    if (name == "context_json") return as_json_text(shown);
    if (name == "metadata_json") {
      return shown.contains("metadata") ? as_json_text(shown["metadata"]) : std::string();
    }
    auto it = shown.find(std::string(name));
    return it == shown.end() ? std::string() : py_str(*it);
  };

  // str.format's field syntax, names only: "{name}", "{{", "}}".
  const std::string& t = template_;
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // Doubled braces must be tested before single ones: "{{a}}" gives "{a}" without a look-up,
    // while "{{{a}}}" gives the value of a inside braces.
    if (c == '{' && i + 1 < t.size() && t[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < t.size() && t[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{') {
      const size_t close = t.find('}', i + 1);
      if (close == std::string::npos) {
        throw ValueError("Single '{' encountered in format string");
      }
      out += lookup(std::string_view(t).substr(i + 1, close - i - 1));
      // Moves to the closing brace, and the loop's increment steps past it. For "{a}b", `close` is
      // 2 and the scan resumes at 3.
      i = close;
    } else if (c == '}') {
      throw ValueError("Single '}' encountered in format string");
    } else {
      out += c;
    }
  }
  return out;
}

void to_json(Json& j, const ContextConfig& v) {
  j = Json::object();
  j["metadata_keys"] = v.metadata_keys;
  j["template"] = v.template_;
}

void from_json(const Json& j, ContextConfig& v) {
  constexpr std::string_view type_name = "ContextConfig";
  if (!j.is_object()) detail::throw_record_not_mapping(type_name, j);
  detail::read_record_field(j, type_name, "metadata_keys", v.metadata_keys);
  detail::read_record_field(j, type_name, "template", v.template_);
  v.validate();
}

}  // namespace qorv_core
