/*
 * Runs OtlpHttpSpanExporter against a local scripted HTTP server and checks both the result codes
 * and the requests that arrive. The first two tests hand finished spans directly to export_spans;
 * the last one sends them through a provider and a batch processor over TLS. Failures have to come
 * back as ExportResult::FAILURE, since an exception would end the test. Each server is given its
 * replies before the exporter is built, because the exporter needs the server's URL.
 */
#include "qorv_support/trace/otlp_http_exporter.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qorv_support/trace/otlp_json.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_support::trace {
namespace {

using namespace std::chrono_literals;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// Builds real finished spans by running a small provider. The child ends first, so the result
// holds "chat m" and then "invoke".
std::vector<SpanData> two_spans() {
  SdkTracerProvider provider(Resource::create({{"service.name", "exporter-test"}}));
  auto sink = std::make_shared<InMemorySpanExporter>();
  provider.add_span_processor(std::make_shared<SimpleSpanProcessor>(sink));
  auto tracer = provider.get_tracer("qorv-inference", "0.1.0");
  auto parent = tracer->start_span("invoke");
  auto child =
      tracer->start_span("chat m", {.kind = SpanKind::CLIENT, .parent = parent->context()});
  child->set_attribute("gen_ai.request.model", "m");
  child->end();
  parent->end();
  return sink->get_finished_spans();
}

TEST(OtlpHttpSpanExporter, PostsTheJsonRequestWithItsHeaders) {
  const auto spans = two_spans();
  // The check captures spans by reference, so spans is declared before the server and outlives it.
  ScriptedHttpServer server({{
      .method = "POST",
      .target = "/v1/traces",
      .check =
          [&](const ReceivedRequest& r) {
            EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
            EXPECT_EQ(r.headers.get("Authorization"), "Bearer t0ken");
            // Parsing the body first keeps whitespace out of the comparison, which is about
            // content.
            EXPECT_EQ(nlohmann::ordered_json::parse(r.body), to_otlp_json(spans));
          },
      .response = ScriptedResponse::json(200, "{}"),
  }});
  OtlpHttpSpanExporter exporter({.endpoint = server.url("/v1/traces"),
                                 .headers = {{"Authorization", "Bearer t0ken"}},
                                 .timeout = 5s});
  EXPECT_EQ(exporter.export_spans(spans), ExportResult::SUCCESS);
  server.verify();
}

TEST(OtlpHttpSpanExporter, FailuresAreReportedNotThrown) {
  const auto spans = two_spans();
  // Three replies serve the first three exports. The empty batch and the export after shutdown are
  // expected to be settled without a request.
  ScriptedHttpServer server({
      {.response = ScriptedResponse::json(503, R"({"message":"busy"})")},
      {.response = ScriptedResponse::stall(2s)},
      {.response = ScriptedResponse::json(200, "{}")},
  });
  // 200 ms is a tenth of the 2 s stall, so the second export runs out of time well before that
  // reply could come.
  OtlpHttpSpanExporter exporter({.endpoint = server.url("/v1/traces"), .timeout = 200ms});
  EXPECT_EQ(exporter.export_spans(spans), ExportResult::FAILURE);  // status
  EXPECT_EQ(exporter.export_spans(spans), ExportResult::FAILURE);  // time-out
  EXPECT_EQ(exporter.export_spans(spans), ExportResult::SUCCESS);  // still usable
  EXPECT_EQ(exporter.export_spans({}), ExportResult::SUCCESS);     // nothing to send
  exporter.shutdown();
  EXPECT_EQ(exporter.export_spans(spans), ExportResult::FAILURE);
  server.verify();

  std::string closed_url;
  {
    // The URL is copied out before the block ends and destroys the server, which leaves the next
    // exporter an address with no server behind it.
    ScriptedHttpServer gone({});
    closed_url = gone.url("/v1/traces");
  }
  OtlpHttpSpanExporter refused({.endpoint = closed_url, .timeout = 1s});
  EXPECT_EQ(refused.export_spans(spans), ExportResult::FAILURE);
  OtlpHttpSpanExporter bad_url({.endpoint = "not a url"});
  EXPECT_EQ(bad_url.export_spans(spans), ExportResult::FAILURE);
}

TEST(OtlpHttpSpanExporter, BatchedSpansReachATlsCollector) {
  ScriptedHttpServer server(
      {{.method = "POST", .target = "/v1/traces", .response = ScriptedResponse::json(200, "{}")}},
      {.tls = true});
  // The certificate is self-signed, so it acts as its own authority: passing it as ca_pem is what
  // lets the client verify the server.
  auto exporter = std::make_shared<OtlpHttpSpanExporter>(OtlpHttpExporterOptions{
      .endpoint = server.url("/v1/traces"),
      .tls = {.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem}});
  SdkTracerProvider provider;
  auto processor = std::make_shared<BatchSpanProcessor>(
      exporter, BatchSpanProcessorOptions{.schedule_delay = 10s});
  provider.add_span_processor(processor);
  auto tracer = provider.get_tracer("qorv-inference");
  for (int i = 0; i < 3; ++i) tracer->start_span("s" + std::to_string(i))->end();
  // With a 10 s delay the flush is what sends the spans. One request holding three spans shows
  // batching; sending them singly would give three requests.
  EXPECT_TRUE(provider.force_flush());
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  auto body = nlohmann::ordered_json::parse(received[0].body);
  EXPECT_EQ(body["resourceSpans"][0]["scopeSpans"][0]["spans"].size(), 3u);
  provider.shutdown();
  server.verify();
}

}  // namespace
}  // namespace qorv_support::trace
