// Sends spans to an OpenTelemetry collector: OTLP over HTTP with the JSON encoding.
//
//   namespace trace = qorv_support::trace;
//   auto exporter = std::make_shared<trace::OtlpHttpSpanExporter>(trace::OtlpHttpExporterOptions{
//       .endpoint = "https://collector.example:4318/v1/traces",
//       .headers = {{"Authorization", "Bearer " + token}}});
//   provider->add_span_processor(std::make_shared<trace::BatchSpanProcessor>(exporter));
//
// Each export is one blocking POST on a private event loop: pair it with the batch
// processor, whose worker thread does the waiting.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "qorv_support/http/headers.hpp"
#include "qorv_support/net/tls.hpp"
#include "qorv_support/trace/sdk.hpp"

namespace qorv_support::trace {

struct OtlpHttpExporterOptions {
  std::string endpoint = "http://localhost:4318/v1/traces";
  // Sent with every request after Content-Type (credentials of a hosted collector).
  http::Headers headers{};
  std::chrono::milliseconds timeout{10000};
  net::TlsOptions tls{};
};

class OtlpHttpSpanExporter : public SpanExporter {
 public:
  explicit OtlpHttpSpanExporter(OtlpHttpExporterOptions options = {});
  ~OtlpHttpSpanExporter() override;

  // SUCCESS on a 2xx answer; FAILURE on any other status, a transport failure or after
  // shutdown. Never throws.
  ExportResult export_spans(std::span<const SpanData> spans) override;
  void shutdown() override;

 private:
  struct Transport;
  OtlpHttpExporterOptions options_;
  std::mutex mutex_;  // one request at a time on the private loop
  std::unique_ptr<Transport> transport_;
  bool shut_down_ = false;
};

}  // namespace qorv_support::trace
