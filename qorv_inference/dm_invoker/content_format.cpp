#include "qorv_inference/dm_invoker/content_format.hpp"

#include <cstdlib>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/schema/type_alias.hpp"

namespace qorv_inference::dm_invoker::detail {

using qorv_core::Json;

Json format_dm_value(const schema::DMValue& value, const AttachmentPart& part) {
  return std::visit(
      [&part](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, schema::AttachmentPtr>) {
          return part(v);
        } else if constexpr (std::is_same_v<T, schema::DMObject>) {
          Json out = Json::object();
          for (const auto& [key, item] : v) out[key] = format_dm_value(item, part);
          return out;
        } else if constexpr (std::is_same_v<T, schema::DMList>) {
          Json out = Json::array();
          for (const auto& item : v) out.push_back(format_dm_value(item, part));
          return out;
        } else {
          return Json(v);
        }
      },
      value.storage());
}

Json format_dm_content(const schema::DMContent& content, const AttachmentPart& part) {
  return std::visit([&part](const auto& v) { return format_dm_value(schema::DMValue(v), part); },
                    content);
}

qorv_core::Secret resolve_api_key(const std::optional<qorv_core::Secret>& given, const char* env) {
  if (given && !given->empty()) return *given;
  const char* value = std::getenv(env);
  if (value != nullptr && *value != '\0') return qorv_core::Secret(value);
  throw qorv_core::ValueError(std::string("If `api_key` is not provided, the `") + env +
                              "` environment variable must be set.");
}

}  // namespace qorv_inference::dm_invoker::detail
