// check_optional_packages: whether the optional parts a feature needs were compiled in.
//
//   qorv_core::check_optional_packages("websockets", {.extras = "xai"});
//   qorv_core::check_optional_packages({"livekit", "soxr"}, {.extras = {"livekit"}});
//   // ImportError naming the extra when one is missing
//
// Python package names stand for the facilities that replace them here; the table is
// in optional_packages.cpp.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv_core {

// One text or a list of texts.
struct TextList {
  TextList() = default;
  TextList(const char* text) : items{text} {}
  TextList(std::string text) : items{std::move(text)} {}
  TextList(std::string_view text) : items{std::string(text)} {}
  TextList(std::vector<std::string> texts) : items(std::move(texts)) {}
  TextList(std::initializer_list<std::string> texts) : items(texts) {}
  std::vector<std::string> items;
};

struct CheckOptionalPackagesOptions {
  TextList extras{};
  std::optional<std::string> error_message{};
};

// Returns when every named package is available; raises ImportError naming the missing
// packages and the extras, after `error_message` when given.
void check_optional_packages(const TextList& packages,
                             const CheckOptionalPackagesOptions& options = {});

// Whether this build provides the Python package `name`; unknown names are missing.
bool is_optional_package_available(std::string_view name);

// Called by a component while the program starts (the media component announces "PIL",
// "pydub", ...): the named packages count as present from then on.
void provide_optional_packages(std::initializer_list<std::string_view> packages);

// Tests: makes a package count as present or missing while it lives. Not thread-safe
// against concurrent checks of the same name.
class ScopedPackageAvailability {
 public:
  ScopedPackageAvailability(std::string name, bool available);
  ~ScopedPackageAvailability();
  ScopedPackageAvailability(const ScopedPackageAvailability&) = delete;
  ScopedPackageAvailability& operator=(const ScopedPackageAvailability&) = delete;

 private:
  std::string name_;
  std::optional<bool> previous_;
};

}  // namespace qorv_core
