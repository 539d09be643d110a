#include "qorv_core/optional_packages.hpp"

#include <map>
#include <mutex>
#include <set>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"

namespace qorv_core {
namespace {

struct Entry {
  std::string_view package;
  bool available;
};

// Python package -> whether this build has what stands in for it. Provider SDKs whose
// wire protocol we speak ourselves count as present; libraries with no C++ counterpart
// here (local model runtimes, other frameworks' agents) are absent, as is any name not
// listed.
constexpr Entry PACKAGES[] = {
    // Our own HTTP, WebSocket and template layers.
    {"httpx", true},
    {"aiohttp", true},
    {"requests", true},
    {"websockets", true},
    {"jinja2", true},
    // Tokenizer chat templates, read from local tokenizer configs.
    {"transformers", true},
    // Provider clients written against the providers' HTTP APIs.
    {"openai", true},
    {"anthropic", true},
    {"google.genai", true},
    {"cohere", true},
    {"voyageai", true},
    {"twelvelabs", true},
    {"huggingface_hub", true},
    {"aioboto3", true},
    {"boto3", true},
    {"botocore", true},
    {"portkey_ai", true},
    {"typesafe_sdk", true},
    {"snowflake.connector", true},
};
// gRPC ("grpc", "xai_sdk") and media ("pydub", "av", "soxr", "PIL") are announced by the
// component that links them (provide_optional_packages), so a program without them does not
// load their libraries.

std::mutex& overrides_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, bool, std::less<>>& overrides() {
  static std::map<std::string, bool, std::less<>> m;
  return m;
}

std::set<std::string, std::less<>>& provided() {
  static std::set<std::string, std::less<>> s;
  return s;
}

std::string join_repr(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(std::string_view(items[i]));
  }
  return out;
}

}  // namespace

bool is_optional_package_available(std::string_view name) {
  {
    std::lock_guard lock(overrides_mutex());
    const auto& o = overrides();
    if (auto it = o.find(name); it != o.end()) return it->second;
  }
  for (const auto& e : PACKAGES) {
    if (e.package == name) return e.available;
  }
  std::lock_guard lock(overrides_mutex());
  return provided().contains(name);
}

void provide_optional_packages(std::initializer_list<std::string_view> packages) {
  std::lock_guard lock(overrides_mutex());
  for (auto p : packages) provided().emplace(p);
}

void check_optional_packages(const TextList& packages,
                             const CheckOptionalPackagesOptions& options) {
  std::vector<std::string> missing;
  for (const auto& p : packages.items) {
    if (!is_optional_package_available(p)) missing.push_back(p);
  }
  if (missing.empty()) return;
  std::string text;
  if (options.error_message && !options.error_message->empty()) {
    text = *options.error_message + " ";
  }
  text += (missing.size() == 1 ? "Missing optional package " : "Missing optional packages ") +
          join_repr(missing) + ".";
  const auto& extras = options.extras.items;
  if (!extras.empty()) {
    text += extras.size() == 1 ? " Required extra: " : " Required extras: ";
    text += join_repr(extras) + ".";
  }
  throw ImportError(text);
}

ScopedPackageAvailability::ScopedPackageAvailability(std::string name, bool available)
    : name_(std::move(name)) {
  std::lock_guard lock(overrides_mutex());
  auto& o = overrides();
  if (auto it = o.find(name_); it != o.end()) previous_ = it->second;
  o[name_] = available;
}

ScopedPackageAvailability::~ScopedPackageAvailability() {
  std::lock_guard lock(overrides_mutex());
  auto& o = overrides();
  if (previous_) {
    o[name_] = *previous_;
  } else {
    o.erase(name_);
  }
}

}  // namespace qorv_core
