#include "qorv_inference/dm_invoker/content_format.hpp"

#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/schema/type_alias.hpp"

namespace qorv_inference::dm_invoker::detail {

using qorv_core::Json;

Json format_dm_value(const qorv_inference::schema::DMValue& value, const AttachmentPart& part) {
  return std::visit(
      [&part](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, qorv_inference::schema::AttachmentPtr>) {
          return part(v);
        } else if constexpr (std::is_same_v<T, qorv_inference::schema::DMObject>) {
          Json out = Json::object();
          for (const auto& [key, item] : v) out[key] = format_dm_value(item, part);
          return out;
        } else if constexpr (std::is_same_v<T, qorv_inference::schema::DMList>) {
          Json out = Json::array();
          for (const auto& item : v) out.push_back(format_dm_value(item, part));
          return out;
        } else {
          return Json(v);
        }
      },
      value.storage());
}

Json format_dm_content(const qorv_inference::schema::DMContent& content,
                       const AttachmentPart& part) {
  return std::visit(
      [&part](const auto& v) { return format_dm_value(qorv_inference::schema::DMValue(v), part); },
      content);
}

}  // namespace qorv_inference::dm_invoker::detail
