// Moved: the names of this header live in qorv_clients/auth/google_auth.hpp.
#pragma once

#include "qorv_clients/auth/google_auth.hpp"
