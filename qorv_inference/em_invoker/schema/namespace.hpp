// The provider vocabularies live in em_invoker::schema::<provider>. That namespace also sees
// the SDK's own schema types, so code inside em_invoker that writes schema::Vector means one
// thing whether or not a provider vocabulary was included before it.
#pragma once

namespace qorv_inference::schema {}

namespace qorv_inference::em_invoker::schema {
using namespace ::qorv_inference::schema;
}  // namespace qorv_inference::em_invoker::schema
