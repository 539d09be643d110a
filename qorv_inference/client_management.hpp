// Provider client lifecycle: tracked and shared clients, teardown hooks, and the persistent
// client lifecycle of invokers.
#pragma once

#include "qorv_inference/client_management/client_manager.hpp"
#include "qorv_inference/client_management/connection_identity.hpp"
#include "qorv_inference/client_management/hooked_client.hpp"
#include "qorv_inference/client_management/managed_client.hpp"
#include "qorv_inference/client_management/persistent_client_mixin.hpp"
