// The provider vocabularies live in em_invoker::schema::<provider>. Inside em_invoker that name
// hides the SDK's own schema package, so code there names the SDK's types in full
// (qorv_inference::schema::...), and none of them is brought into a vocabulary namespace.
#pragma once

namespace qorv_inference::em_invoker::schema {}  // namespace qorv_inference::em_invoker::schema
