// The OTLP/JSON form of an ExportTraceServiceRequest, as collectors accept it on
// POST /v1/traces: spans grouped by resource, then by instrumentation scope; ids in hex;
// times as decimal strings of Unix nanoseconds; enums as integers.
//
//   std::string body = qorv_support::trace::encode_otlp_json(exporter.get_finished_spans());
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>

#include "qorv_support/trace/span.hpp"

namespace qorv_support::trace {

// Groups keep the order in which their first span appears; spans keep their order.
nlohmann::ordered_json to_otlp_json(std::span<const SpanData> spans);
std::string encode_otlp_json(std::span<const SpanData> spans);

}  // namespace qorv_support::trace
