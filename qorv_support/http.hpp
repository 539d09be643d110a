// qorv_support::http: the asynchronous HTTP/1.1 client, its headers, errors and form encoder.
#pragma once

#include "qorv_support/http/client.hpp"
#include "qorv_support/http/error.hpp"
#include "qorv_support/http/headers.hpp"
#include "qorv_support/http/multipart.hpp"
