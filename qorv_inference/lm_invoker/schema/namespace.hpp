// The provider vocabularies live in lm_invoker::schema::<provider>. That namespace also sees
// the SDK's own schema types, so code inside lm_invoker that writes schema::LMOutput means
// one thing whether or not a provider vocabulary was included before it.
#pragma once

namespace qorv_inference::schema {}

namespace qorv_inference::lm_invoker::schema {
using namespace ::qorv_inference::schema;
}  // namespace qorv_inference::lm_invoker::schema
