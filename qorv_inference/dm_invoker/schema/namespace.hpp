// The provider vocabularies live in dm_invoker::schema::<provider>. That namespace also sees
// the SDK's own schema types, so code inside dm_invoker that writes schema::DMOutput means one
// thing whether or not a provider vocabulary was included before it.
#pragma once

namespace qorv_inference::schema {}

namespace qorv_inference::dm_invoker::schema {
using namespace ::qorv_inference::schema;
}  // namespace qorv_inference::dm_invoker::schema
