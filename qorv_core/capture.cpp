/*
 * Keeps one configuration record per capture domain and works out which record a given call should
 * use. Registration fixes a domain's record type; after that, `set_global` swaps the process-wide
 * value, `scope` layers values over a base context, and `lookup` prefers the context's value to
 * the process-wide one. Records travel as `shared_ptr<const void>`, so the `type_index`
 * comparisons here are what make the cast in the header's `get` valid. A domain must be registered
 * before it is configured, scoped or looked up.
 */
#include "qorv_core/capture.hpp"

#include "qorv_core/py_repr.hpp"

namespace qorv_core {

void ContentCaptureConfig::validate() const {
  // An empty optional means no limit and passes; 0 passes too, and -1 throws.
  if (max_attribute_bytes && *max_attribute_bytes < 0) {
    throw ValueError("max_attribute_bytes must be greater than or equal to 0 or None, got " +
                     std::to_string(*max_attribute_bytes) + ".");
  }
}

// Null means this context holds nothing for the domain, not that the domain is unknown. The
// pointer carries no type check and stays valid while a context sharing this map is alive.
const void* CaptureContext::find(std::string_view domain) const {
  if (!values_) return nullptr;
  auto it = values_->find(domain);
  return it == values_->end() ? nullptr : it->second.get();
}

ContentCaptureRegistry& ContentCaptureRegistry::global() {
  static ContentCaptureRegistry registry;
  return registry;
}

void ContentCaptureRegistry::add(std::string name, Domain domain) {
  std::lock_guard lock(mutex_);
  if (domains_.count(name)) {
    throw ValueError("Capture domain " + py_repr(std::string_view(name)) +
                     " is already registered.");
  }
  // Map nodes do not move when others are inserted, so the address kept in `by_domain_` stays good
  // as more domains are added.
  const auto added = domains_.emplace(std::move(name), std::move(domain)).first;
  for (std::size_t i = 0; i < by_domain_.size(); ++i) {
    if (qorv_enum_texts_CaptureDomain[i] == added->first) by_domain_[i] = &added->second;
  }
}

const ContentCaptureRegistry::Domain& ContentCaptureRegistry::domain_of(
    std::string_view name) const {
  auto it = domains_.find(name);
  if (it == domains_.end()) {
    std::string known;
    for (const auto& [n, d] : domains_) known += (known.empty() ? "" : ", ") + py_repr(std::string_view(n));
    throw ValueError("Unknown capture domain " + py_repr(name) +
                     ". Registered domains are: " + (known.empty() ? "none" : known) + ".");
  }
  return it->second;
}

void ContentCaptureRegistry::set_global(const std::string& name, std::type_index type,
                                        std::shared_ptr<const void> value) {
  std::lock_guard lock(mutex_);
  // `domain_of` is const so that `lookup` and `scope` can use it. The registry is not const in
  // this method, so writing through the cast is well defined.
  auto& d = const_cast<Domain&>(domain_of(name));
  if (d.type != type) {
    throw TypeError("Capture domain " + py_repr(std::string_view(name)) +
                    " takes a different configuration record.");
  }
  // Only the pointer is replaced, never the record behind it, so a reader that already took the
  // old value from `lookup` keeps it intact.
  d.value = std::move(value);
}

// Returns a shared owner instead of a reference, because the process-wide value may be replaced as
// soon as the lock is released.
std::shared_ptr<const void> ContentCaptureRegistry::lookup(CaptureDomain domain,
                                                           std::type_index type,
                                                           const CaptureContext& context) const {
  const auto index = static_cast<std::size_t>(domain);
  const std::string_view name = detail::enum_text_at(
      qorv_enum_texts_CaptureDomain, std::size(qorv_enum_texts_CaptureDomain), index);
  std::lock_guard lock(mutex_);
  const Domain* registered = index < by_domain_.size() ? by_domain_[index] : nullptr;
  // An unregistered domain gets domain_of's error.
  const auto& d = registered ? *registered : domain_of(name);
  if (d.type != type) {
    throw TypeError("Capture domain " + py_repr(name) +
                    " holds a different configuration record.");
  }
  if (context.values_) {
    auto it = context.values_->find(name);
    if (it != context.values_->end()) return it->second;
  }
  return d.value;
}

CaptureContext ContentCaptureRegistry::scope(const CaptureContext& base,
                                             const CaptureValues& values) const {
  // The base map is copied, not extended, since other contexts may share it. If an entry below
  // throws, `base` is unchanged.
  auto merged = base.values_
                    ? std::make_shared<std::map<std::string, std::shared_ptr<const void>, std::less<>>>(
                          *base.values_)
                    : std::make_shared<std::map<std::string, std::shared_ptr<const void>, std::less<>>>();
  // Held while `from_json` runs below, so a record's conversion must not call back into this
  // registry: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  for (const auto& [name, value] : values) {
    // Runs before the value is examined, so an unknown domain throws even when its value is none.
    // If a domain is listed twice with two records, the later one wins.
    const auto& d = domain_of(name);
    if (value.typed_) {
      if (*value.type_ != d.type) {
        throw TypeError("Capture domain " + py_repr(std::string_view(name)) +
                        " takes a different configuration record.");
      }
      (*merged)[name] = value.typed_;
    } else if (value.mapping_ && !value.mapping_->is_null()) {
      (*merged)[name] = d.from_json(*value.mapping_);
    }
  }
  CaptureContext out;
  out.values_ = std::move(merged);
  return out;
}

CaptureContext capture_content(const CaptureContext& base, const CaptureValues& values,
                               ContentCaptureRegistry& registry) {
  return registry.scope(base, values);
}

CaptureContext capture_content(const CaptureContext& base, const Json& trace_config,
                               ContentCaptureRegistry& registry) {
  if (trace_config.is_null()) return base;
  if (!trace_config.is_object()) throw TypeError("trace_config must be a mapping or None.");
  CaptureValues values;
  // A null entry becomes a mapping that holds null, which `scope` skips, leaving the base's value
  // in place.
  for (const auto& [key, value] : trace_config.items()) values.emplace_back(key, CaptureValue(value));
  return registry.scope(base, values);
}

QORV_RECORD_JSON_DEFINE(ContentCaptureConfig, max_attribute_bytes)

CaptureValue::CaptureValue() = default;
CaptureValue::CaptureValue(std::nullptr_t) {}
CaptureValue::CaptureValue(Json mapping) : mapping_(std::move(mapping)) {}

// Sets the record and its type together; `scope` dereferences `type_` whenever `typed_` is set.
CaptureValue CaptureValue::typed(std::shared_ptr<const void> value, const std::type_info& type) {
  CaptureValue v;
  v.typed_ = std::move(value);
  v.type_ = std::type_index(type);
  return v;
}

}  // namespace qorv_core
