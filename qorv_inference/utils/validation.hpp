// Checks run on caller input: trace attributes reduced to span-attribute scalars, the
// operating system a component supports, and the deprecated URL check.
//
//   namespace utils = qorv_inference::utils;
//   qorv_core::Json attrs = utils::validate_trace_attributes(qorv_core::Json{{"tags", {"a"}}, {"user", "u1"}}, logger);
//   utils::validate_os({"linux"}, "LinuxMicInputStreamer");  // OSError elsewhere
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"

namespace qorv_inference::utils {

// The scalar kinds a span attribute holds.
using TraceValue = std::variant<std::string, bool, std::int64_t, double>;

// The platform's error for operating-system failures.
class OSError : public qorv_core::Exception {
 public:
  using Exception::Exception;
  std::string class_name() const override { return "OSError"; }
};

// The entries of `trace_attributes` (a mapping or null) whose values are scalars, in order;
// each other entry is dropped with a warning on `logger`.
qorv_core::Json validate_trace_attributes(const qorv_core::Json& trace_attributes,
                                          const qorv_core::Logger& logger);

// The identifier of this platform as Python names it: "linux", "win32", "darwin".
std::string_view current_platform();

// Returns when `platform` starts with one of `supported_os`; OSError otherwise.
void validate_os(const std::vector<std::string>& supported_os, std::string_view module_name,
                 std::string_view platform = current_platform());

// Deprecated: logs a warning and returns qorv_core::is_valid_url(text).
bool is_valid_url(std::string_view text);

}  // namespace qorv_inference::utils
