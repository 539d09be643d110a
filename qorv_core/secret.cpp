#include "qorv_core/secret.hpp"

namespace qorv_core {

void to_json(Json& j, const Secret&) { j = Secret::MASK; }

void from_json(const Json& j, Secret& s) { s = Secret(j.get<std::string>()); }

}  // namespace qorv_core
