// Moved: the names of this header live in qorv_clients/auth/jwe.hpp.
#pragma once

#include "qorv_clients/auth/jwe.hpp"
