#include "tests/testing/span_capture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qorv_testing {
namespace {

struct Installed {
  std::shared_ptr<qorv_support::trace::InMemorySpanExporter> exporter =
      std::make_shared<qorv_support::trace::InMemorySpanExporter>();
  std::shared_ptr<qorv_support::trace::SdkTracerProvider> provider =
      std::make_shared<qorv_support::trace::SdkTracerProvider>(
          qorv_support::trace::Resource::create({{"service.name", "qorv-tests"}}));

  Installed() {
    provider->add_span_processor(std::make_shared<qorv_support::trace::SimpleSpanProcessor>(exporter));
    qorv_support::trace::set_tracer_provider(provider);
  }
};

// Installed once: tracers cached for the whole process (the package tracer) stay bound
// to the first provider they saw.
Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

SpanCapture::SpanCapture() {
  installed().exporter->clear();
}
SpanCapture::~SpanCapture() {
  installed().exporter->clear();
}

std::vector<qorv_support::trace::SpanData> SpanCapture::spans() const {
  return installed().exporter->get_finished_spans();
}

std::vector<qorv_support::trace::SpanData> SpanCapture::named(std::string_view name) const {
  std::vector<qorv_support::trace::SpanData> out;
  for (auto& span : spans()) {
    if (span.name == name) out.push_back(std::move(span));
  }
  return out;
}

qorv_support::trace::SpanData SpanCapture::only(std::string_view name) const {
  auto found = named(name);
  if (found.size() != 1) {
    ADD_FAILURE() << "expected one span named '" << name << "', found " << found.size();
    throw std::runtime_error("span '" + std::string(name) + "' not captured once");
  }
  return found.front();
}

std::shared_ptr<qorv_support::trace::SdkTracerProvider> SpanCapture::provider() {
  return installed().provider;
}
std::shared_ptr<qorv_support::trace::InMemorySpanExporter> SpanCapture::exporter() {
  return installed().exporter;
}

}  // namespace qorv_testing
