// The xai component: the gRPC transport (qorv_clients/grpc/) and the packages it stands in
// for. Its link option keeps this unit in the program (nothing else refers to it).
#include "qorv_core/optional_packages.hpp"

namespace {

[[maybe_unused]] const bool installed = [] {
  qorv_core::provide_optional_packages({"grpc"});
  return true;
}();

}  // namespace

extern "C" void qorv_inference_xai_component() {}
