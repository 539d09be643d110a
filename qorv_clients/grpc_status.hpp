// The text form of a gRPC status code, as the gRPC error tables and the extraction
// strategies match it. No gRPC header: the code is the standard's number.
//
//   std::string text = qorv_clients::grpc_status_text(14);  // "StatusCode.UNAVAILABLE"
#pragma once

#include <string>

namespace qorv_clients {

// "StatusCode." and the status's name; a number outside the standard's list gives its
// decimal text.
std::string grpc_status_text(int code);

}  // namespace qorv_clients
