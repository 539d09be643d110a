#include "qorv_support/trace/otlp_http_exporter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "qorv_support/http/client.hpp"
#include "qorv_support/trace/otlp_json.hpp"

namespace qorv_support::trace {

struct OtlpHttpSpanExporter::Transport {
  boost::asio::io_context io;
  // Declared after the loop: its connections are closed before the loop goes.
  http::Client client;

  explicit Transport(const OtlpHttpExporterOptions& options)
      : client(http::ClientOptions{.tls = options.tls, .timeout = options.timeout}) {}
};

OtlpHttpSpanExporter::OtlpHttpSpanExporter(OtlpHttpExporterOptions options)
    : options_(std::move(options)), transport_(std::make_unique<Transport>(options_)) {}

OtlpHttpSpanExporter::~OtlpHttpSpanExporter() {
  shutdown();
}

ExportResult OtlpHttpSpanExporter::export_spans(std::span<const SpanData> spans) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return ExportResult::FAILURE;
  if (spans.empty()) return ExportResult::SUCCESS;
  try {
    http::Request request;
    request.method = "POST";
    request.url = options_.endpoint;
    request.headers.add("Content-Type", "application/json");
    for (const auto& [name, value] : options_.headers) request.headers.add(name, value);
    request.body = encode_otlp_json(spans);
    request.timeout = options_.timeout;

    std::optional<int> status;
    std::exception_ptr error;
    boost::asio::co_spawn(transport_->io, transport_->client.send(std::move(request)),
                          [&](std::exception_ptr e, http::Response response) {
                            if (e) {
                              error = e;
                            } else {
                              status = response.status;
                            }
                          });
    transport_->io.restart();
    transport_->io.run();
    if (error || !status) return ExportResult::FAILURE;
    return *status >= 200 && *status < 300 ? ExportResult::SUCCESS : ExportResult::FAILURE;
  } catch (...) {
    return ExportResult::FAILURE;
  }
}

void OtlpHttpSpanExporter::shutdown() {
  std::lock_guard lock(mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  transport_->client.close_now();
}

}  // namespace qorv_support::trace
