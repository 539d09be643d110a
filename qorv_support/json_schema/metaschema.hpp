// The Draft 2020-12 meta-schema documents, as the schema check reads them.
#pragma once

#include <string_view>

namespace qorv_support::json_schema::detail {

// A JSON array: the top-level meta-schema, then its vocabulary meta-schemas, each with
// its "$id".
std::string_view metaschema_documents();

}  // namespace qorv_support::json_schema::detail
