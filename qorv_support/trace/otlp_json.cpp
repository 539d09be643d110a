#include "qorv_support/trace/otlp_json.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace qorv_support::trace {

namespace {

using OJson = nlohmann::ordered_json;

// The wire numbering of the OTLP enums.
int otlp_kind(SpanKind kind) {
  switch (kind) {
    case SpanKind::INTERNAL:
      return 1;
    case SpanKind::SERVER:
      return 2;
    case SpanKind::CLIENT:
      return 3;
    case SpanKind::PRODUCER:
      return 4;
    case SpanKind::CONSUMER:
      return 5;
  }
  return 0;
}

int otlp_status_code(StatusCode code) {
  switch (code) {
    case StatusCode::UNSET:
      return 0;
    case StatusCode::OK:
      return 1;
    case StatusCode::ERROR:
      return 2;
  }
  return 0;
}

OJson any_value(const AttributeValue& value) {
  struct Visitor {
    OJson operator()(const std::string& s) const { return {{"stringValue", s}}; }
    OJson operator()(bool b) const { return {{"boolValue", b}}; }
    // 64-bit integers travel as strings in the protobuf JSON mapping.
    OJson operator()(std::int64_t i) const { return {{"intValue", std::to_string(i)}}; }
    OJson operator()(double d) const {
      if (std::isnan(d)) return {{"doubleValue", "NaN"}};
      if (std::isinf(d)) return {{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
      return {{"doubleValue", d}};
    }
  };
  return std::visit(Visitor{}, value);
}

OJson key_values(const Attributes& attributes) {
  OJson out = OJson::array();
  for (const auto& [key, value] : attributes) {
    out.push_back(OJson{{"key", key}, {"value", any_value(value)}});
  }
  return out;
}

std::string nanos_text(TimePoint t) {
  return std::to_string(unix_nanos(t));
}

OJson span_json(const SpanData& span) {
  OJson out = OJson::object();
  out["traceId"] = span.context.trace_id.to_hex();
  out["spanId"] = span.context.span_id.to_hex();
  if (span.parent_span_id.is_valid()) out["parentSpanId"] = span.parent_span_id.to_hex();
  out["name"] = span.name;
  out["kind"] = otlp_kind(span.kind);
  out["startTimeUnixNano"] = nanos_text(span.start_time);
  out["endTimeUnixNano"] = nanos_text(span.end_time);
  if (!span.attributes.empty()) out["attributes"] = key_values(span.attributes);
  if (!span.events.empty()) {
    OJson events = OJson::array();
    for (const auto& event : span.events) {
      OJson e = OJson::object();
      e["timeUnixNano"] = nanos_text(event.time);
      e["name"] = event.name;
      if (!event.attributes.empty()) e["attributes"] = key_values(event.attributes);
      events.push_back(std::move(e));
    }
    out["events"] = std::move(events);
  }
  OJson status = OJson::object();
  if (!span.status.description.empty()) status["message"] = span.status.description;
  if (span.status.code != StatusCode::UNSET) status["code"] = otlp_status_code(span.status.code);
  out["status"] = std::move(status);
  return out;
}

OJson scope_json(const InstrumentationScope& scope) {
  OJson out = OJson::object();
  out["name"] = scope.name;
  if (!scope.version.empty()) out["version"] = scope.version;
  return out;
}

}  // namespace

nlohmann::ordered_json to_otlp_json(std::span<const SpanData> spans) {
  // Spans of one provider share one resource object; equal resources from different
  // providers are grouped together as well.
  struct ScopeGroup {
    const InstrumentationScope* scope;
    OJson spans = OJson::array();
  };
  struct ResourceGroup {
    const Resource* resource;
    std::vector<ScopeGroup> scopes;
  };
  static const Resource empty_resource;
  std::vector<ResourceGroup> groups;
  for (const auto& span : spans) {
    const Resource* resource = span.resource ? span.resource.get() : &empty_resource;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const ResourceGroup& g) {
      return g.resource == resource || *g.resource == *resource;
    });
    if (group == groups.end()) group = groups.insert(groups.end(), ResourceGroup{resource, {}});
    auto scope = std::find_if(group->scopes.begin(), group->scopes.end(),
                              [&](const ScopeGroup& s) { return *s.scope == span.scope; });
    if (scope == group->scopes.end()) {
      scope = group->scopes.insert(group->scopes.end(), ScopeGroup{&span.scope});
    }
    scope->spans.push_back(span_json(span));
  }

  OJson resource_spans = OJson::array();
  for (auto& group : groups) {
    OJson scope_spans = OJson::array();
    for (auto& scope : group.scopes) {
      scope_spans.push_back(
          OJson{{"scope", scope_json(*scope.scope)}, {"spans", std::move(scope.spans)}});
    }
    OJson resource = OJson::object();
    resource["attributes"] = key_values(group.resource->attributes);
    resource_spans.push_back(
        OJson{{"resource", std::move(resource)}, {"scopeSpans", std::move(scope_spans)}});
  }
  return OJson{{"resourceSpans", std::move(resource_spans)}};
}

std::string encode_otlp_json(std::span<const SpanData> spans) {
  // Replace invalid UTF-8 in recorded texts rather than fail the export.
  return to_otlp_json(spans).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qorv_support::trace
