// Tracing and content capture of model calls: the package tracer and the state that
// records stream timing on a call's span. SpanAttribute is reached through
// observability/tracing.hpp.
#pragma once

#include "qorv_inference/observability/lm_stream_trace.hpp"
#include "qorv_inference/observability/tracing.hpp"
