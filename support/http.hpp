// support::http: the asynchronous HTTP/1.1 client, its headers, errors and form encoder.
#pragma once

#include "support/http/client.hpp"
#include "support/http/error.hpp"
#include "support/http/headers.hpp"
#include "support/http/multipart.hpp"
