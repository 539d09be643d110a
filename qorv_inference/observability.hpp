// Tracing and content capture of model calls: the package tracer, the content-capture
// configuration with its per-invocation context, the span attribute setter and the stream
// timing state.
// SpanAttribute is reached through observability/tracing.hpp, the capture defaults
// through observability/lm_trace_content.hpp.
#pragma once

#include "qorv_inference/observability/lm_span_attribute_setter.hpp"
#include "qorv_inference/observability/lm_stream_trace.hpp"
#include "qorv_inference/observability/lm_trace_content.hpp"
#include "qorv_inference/observability/tracing.hpp"
