// Content-capture configuration per domain: a process-wide value, and scoped values carried by
// an explicit context object that each invocation passes down (coroutines interleave on one
// thread, so nothing here is thread-local).
//
//   auto [configure, get_config] = qorv_core::build_content_capture_accessors(
//       qorv_core::ContentCaptureConfig{}, qorv_core::CaptureDomain::LM_TRACE_CONTENT);
//   qorv_core::Json trace_config = {{"lm_trace_content", {{"max_attribute_bytes", 512}}}};
//   qorv_core::CaptureContext scope = qorv_core::capture_content({}, trace_config);
//   qorv_core::ContentCaptureConfig cfg = get_config(scope);  // the scoped value
//   qorv_core::ContentCaptureConfig global = get_config();    // the process-wide value
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/record.hpp"
#include "qorv_core/string_enum.hpp"

namespace qorv_core {

QORV_STRING_ENUM(CaptureDomain, LM_TRACE_CONTENT, "lm_trace_content");

// Largest size, in UTF-8 bytes, of one serialized content attribute.
inline constexpr std::int64_t DEFAULT_MAX_ATTRIBUTE_BYTES = 16384;

// Base of every domain's configuration record. max_attribute_bytes: none means no limit.
struct ContentCaptureConfig {
  std::optional<std::int64_t> max_attribute_bytes = DEFAULT_MAX_ATTRIBUTE_BYTES;
  void validate() const;
};

QORV_RECORD_JSON_DECLARE(ContentCaptureConfig)

// The value a scope gives one domain: none (the domain keeps the enclosing value), a mapping
// (validated into the domain's record) or a typed record.
class CaptureValue {
 public:
  // Out of line, as is typed(): inline, they built optional<Json> and optional<type_index>
  // in every including unit.
  CaptureValue();
  CaptureValue(std::nullptr_t);
  CaptureValue(Json mapping);
  template <typename Config>
  static CaptureValue of(Config config) {
    return typed(std::make_shared<const Config>(std::move(config)), typeid(Config));
  }

 private:
  friend class ContentCaptureRegistry;
  static CaptureValue typed(std::shared_ptr<const void> value, const std::type_info& type);
  std::optional<Json> mapping_;
  std::shared_ptr<const void> typed_;
  std::optional<std::type_index> type_;
};

// Scoped values by domain text. Cheap to copy; never changes once built.
class CaptureContext {
 public:
  CaptureContext() = default;
  const void* find(std::string_view domain) const;

 private:
  friend class ContentCaptureRegistry;
  std::shared_ptr<const std::map<std::string, std::shared_ptr<const void>, std::less<>>> values_;
};

using CaptureValues = std::vector<std::pair<std::string, CaptureValue>>;

// Domains with their record type, default and process-wide value. The process-wide registry is
// ContentCaptureRegistry::global(); tests may make their own.
class ContentCaptureRegistry {
 public:
  static ContentCaptureRegistry& global();

  template <typename Config>
  void register_domain(CaptureDomain domain, Config default_config) {
    Domain d;
    d.type = std::type_index(typeid(Config));
    d.type_name = typeid(Config).name();
    d.from_json = [](const Json& j) -> std::shared_ptr<const void> {
      if constexpr (requires { j.get<Config>(); }) {
        return std::make_shared<const Config>(j.get<Config>());
      } else {
        throw TypeError("This capture domain takes no mapping.");
      }
    };
    d.value = std::make_shared<const Config>(std::move(default_config));
    add(to_string(domain), std::move(d));
  }

  template <typename Config>
  void configure(CaptureDomain domain, Config config) {
    set_global(to_string(domain), std::type_index(typeid(Config)),
               std::make_shared<const Config>(std::move(config)));
  }

  // The scoped value of `domain` in `context`, else the process-wide one.
  template <typename Config>
  Config get(CaptureDomain domain, const CaptureContext& context) const {
    return *static_cast<const Config*>(
        lookup(domain, std::type_index(typeid(Config)), context).get());
  }

  // `base` with the given domains' values replaced; domains given none keep base's value.
  // ValueError for an unknown domain, TypeError for a record of the wrong type.
  CaptureContext scope(const CaptureContext& base, const CaptureValues& values) const;

 private:
  struct Domain {
    std::type_index type = std::type_index(typeid(void));
    std::string type_name;
    std::function<std::shared_ptr<const void>(const Json&)> from_json;
    std::shared_ptr<const void> value;
  };
  void add(std::string name, Domain domain);
  void set_global(const std::string& name, std::type_index type, std::shared_ptr<const void> v);
  // By the domain itself: a call's look-up builds no text of its name.
  std::shared_ptr<const void> lookup(CaptureDomain domain, std::type_index type,
                                     const CaptureContext& context) const;
  const Domain& domain_of(std::string_view name) const;  // caller holds mutex_

  mutable std::mutex mutex_;  // the process-wide values are shared by every thread
  std::map<std::string, Domain, std::less<>> domains_;
  // The registered entries of `domains_` by enumerator: a call's look-up compares no text.
  std::array<const Domain*, std::size(qorv_enum_texts_CaptureDomain)> by_domain_{};
};

// Opens a scope over several domains at once, keyed by domain text ("lm_trace_content").
CaptureContext capture_content(const CaptureContext& base, const CaptureValues& values,
                               ContentCaptureRegistry& registry = ContentCaptureRegistry::global());
// The same from a trace_config mapping of domain text to a mapping or null.
CaptureContext capture_content(const CaptureContext& base, const Json& trace_config,
                               ContentCaptureRegistry& registry = ContentCaptureRegistry::global());

// Reads one domain's effective configuration; `override` opens a scope with another value.
template <typename Config>
class ContentCaptureGetter {
 public:
  ContentCaptureGetter(CaptureDomain domain, ContentCaptureRegistry* registry)
      : domain_(domain), registry_(registry) {}
  Config operator()(const CaptureContext& context = {}) const {
    return registry_->get<Config>(domain_, context);
  }
  CaptureContext override(const CaptureContext& base, Config value) const {
    return registry_->scope(base, {{to_string(domain_), CaptureValue::of(std::move(value))}});
  }

 private:
  CaptureDomain domain_;
  ContentCaptureRegistry* registry_;
};

// Registers `name` with `default_config` and returns its configure function (sets the
// process-wide value) and its getter. A domain is registered once.
template <typename Config>
std::pair<std::function<void(Config)>, ContentCaptureGetter<Config>> build_content_capture_accessors(
    Config default_config, CaptureDomain name,
    ContentCaptureRegistry& registry = ContentCaptureRegistry::global()) {
  registry.register_domain(name, std::move(default_config));
  ContentCaptureRegistry* r = &registry;
  return {[r, name](Config config) { r->configure(name, std::move(config)); },
          ContentCaptureGetter<Config>(name, r)};
}

}  // namespace qorv_core
